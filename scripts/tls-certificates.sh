#!/usr/bin/env bash
# A private certificate authority for the TLS tests, made with openssl in DIR:
#   ca.pem             the CA that signs the rest           other-ca.pem   a CA nobody here trusts
#   server.pem/.key    for the host name "localhost" only   client.pem/.key  a client certificate
#   expired.pem/.key   for "localhost", expired a year ago
#   scripts/tls-certificates.sh DIR
set -euo pipefail
dir=${1:?usage: scripts/tls-certificates.sh DIR}
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
ca ca "kivnodes test CA"
ca other-ca "kivnodes other CA"
# signed NAME CN EXTENSIONS [START END]: a certificate signed by ca, through `openssl ca` so that its
# dates can be set (an expired one).
mkdir -p authority
: > authority/index.txt
printf '1000\n' > authority/serial
cat > authority/openssl.cnf <<CNF
[ ca ]
default_ca = test
[ test ]
dir = authority
database = authority/index.txt
serial = authority/serial
new_certs_dir = authority
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
commonName = supplied
[ server ]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost
extendedKeyUsage = serverAuth
[ client ]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
CNF
signed() {
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr" 2>/dev/null
  local dates=(-days 3650)
  [ $# -ge 5 ] && dates=(-startdate "$4" -enddate "$5")
  openssl ca -batch -config authority/openssl.cnf -extensions "$3" "${dates[@]}" -in "$1.csr" -out "$1.pem" -notext 2>/dev/null
  rm -f "$1.csr"
}
signed server localhost server
signed client kivnodes-client client
year=$(date -u +%Y)
signed expired localhost server "$((year - 2))0101000000Z" "$((year - 1))0101000000Z"
rm -rf authority
chmod 644 ./*.pem ./*.key
