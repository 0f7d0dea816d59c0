#!/bin/sh
# Makes the TLS tests' certificates in DIR with the openssl command:
#   ca.pem                    the CA of the service and of the clients
#   server.pem, server.key    the service, for localhost and 127.0.0.1
#   server2.pem, server2.key  the same names, another key (for a reload)
#   wrong.pem, wrong.key      the service under another name only
#   client.pem, client.key    a client (CN=client-1)
#   other.pem, other.key      a client of the same CA not on allow-lists (CN=client-2)
#   expired.pem, expired.key  a client whose certificate ended in 2020
#   ca2.pem, stranger.pem, stranger.key  another CA and a client of it
#   posing.pem, posing.key    a client whose common name reads as client-1's subject
#   encoder.pem, encoder.key  a client made as docs/tls.md's example: -subj /CN=encoder-1/O=team
#   hostile.pem, hostile.key  a client whose subject is long and holds a control byte
set -eu
dir=$1
cd "$dir"

ca() {  # NAME SUBJECT
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
        -out "$1.pem" -days 30 -subj "$2" 2>/dev/null
}

# NAME CA SUBJECT SAN [openssl ca dates]
leaf() {
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
        -out "$1.csr" -subj "$3" 2>/dev/null
    printf 'subjectAltName=%s\n' "$4" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
        -out "$1.pem" -days 30 -extfile "$1.ext" 2>/dev/null
}

ca ca "/CN=encwire test CA"
ca ca2 "/CN=another CA"
leaf server ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1"
leaf server2 ca "/CN=localhost" "DNS:localhost,IP:127.0.0.1"
leaf wrong ca "/CN=elsewhere.example" "DNS:elsewhere.example"
leaf client ca "/O=encwire/CN=client-1" "DNS:client-1.example"
leaf other ca "/O=encwire/CN=client-2" "DNS:client-2.example"
leaf stranger ca2 "/CN=client-1" "DNS:client-1.example"
leaf posing ca "/CN=CN=client-1,O=encwire" "DNS:posing.example"
leaf encoder ca "/CN=encoder-1/O=team" "DNS:encoder-1.example"
long=$(printf '%060d' 0)
leaf hostile ca "/O=o$long/OU=a$long/OU=b$long/OU=c$long/OU=d$(printf '\001')e/CN=hostile" \
    "DNS:hostile.example"

# An expired client: `openssl ca` takes explicit dates, x509 -req does not.
mkdir -p expired.d
: >expired.d/index.txt
echo 01 >expired.d/serial
cat >expired.d/ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = expired.d
database = expired.d/index.txt
serial = expired.d/serial
new_certs_dir = expired.d
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout expired.key \
    -out expired.csr -subj "/CN=client-1" 2>/dev/null
openssl ca -batch -config expired.d/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
    -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z -notext 2>/dev/null
