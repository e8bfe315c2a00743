module quorvel.example/signer

go 1.20
