#!/usr/bin/env bash
# Test and demo TLS material for the client and tools/tunnel-server.
#
#   scripts/make-certs.sh DIR
#
# Files written under DIR (existing files are kept, so a second run changes
# nothing; delete a file to have it made again):
#   root-ca.pem, root-ca.key                  root CA (self-signed)
#   intermediate-ca.pem, intermediate-ca.key  intermediate CA, signed by the root
#   ca.pem                                    CA bundle: intermediate + root (a chain of two)
#   server.pem, server.key                    server certificate (SAN DNS:localhost,
#                                             IP:127.0.0.1), signed by the intermediate
#   server-chain.pem                          server.pem followed by intermediate-ca.pem
#   client.pem, client.key                    client certificate, PKCS#8 key
#                                             ("BEGIN PRIVATE KEY"), signed by the intermediate
#   other-ca/ca.pem, other-ca/ca.key          an unrelated CA
#   other-ca/server.pem, other-ca/server.key  server certificate for localhost from that CA
#   other-ca/client.pem, other-ca/client.key  client certificate from that CA
#   wrong-host/server.pem, wrong-host/server.key
#                                             from the right intermediate, but only for
#                                             DNS:wrong.example
#   wrong-host/server-chain.pem               the same followed by intermediate-ca.pem
# Keys are EC P-256; certificates are valid for ten years.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir/other-ca" "$dir/wrong-host"
tmp=$(mktemp -d "$dir/.tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

days=3650

# new_key OUT: an EC key in PKCS#8 form.
new_key() {
  [ -s "$1" ] && return 0
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/key" 2>/dev/null
  chmod 600 "$tmp/key"
  mv "$tmp/key" "$1"
}

# self_signed_ca CERT KEY CN
self_signed_ca() {
  new_key "$2"
  [ -s "$1" ] && return 0
  openssl req -x509 -new -key "$2" -subj "/CN=$3" -days "$days" -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$tmp/cert"
  mv "$tmp/cert" "$1"
}

# sign CERT KEY CN CA_CERT CA_KEY EXTENSIONS...: a certificate for KEY issued by CA.
sign() {
  local cert=$1 key=$2 cn=$3 ca=$4 cakey=$5
  shift 5
  new_key "$key"
  [ -s "$cert" ] && return 0
  printf '%s\n' "$@" >"$tmp/ext"
  openssl req -new -key "$key" -subj "/CN=$cn" -out "$tmp/csr"
  openssl x509 -req -in "$tmp/csr" -CA "$ca" -CAkey "$cakey" \
    -set_serial "0x$(openssl rand -hex 12)" -days "$days" -sha256 \
    -extfile "$tmp/ext" -out "$tmp/cert" 2>/dev/null
  mv "$tmp/cert" "$cert"
}

# concat OUT IN...: OUT is remade when missing.
concat() {
  local out=$1
  shift
  [ -s "$out" ] && return 0
  cat "$@" >"$tmp/cat"
  mv "$tmp/cat" "$out"
}

server_ext=("basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature"
  "extendedKeyUsage=serverAuth")
client_ext=("basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature"
  "extendedKeyUsage=clientAuth")

self_signed_ca "$dir/root-ca.pem" "$dir/root-ca.key" "Quobel Test Root CA"
sign "$dir/intermediate-ca.pem" "$dir/intermediate-ca.key" "Quobel Test Intermediate CA" \
  "$dir/root-ca.pem" "$dir/root-ca.key" \
  "basicConstraints=critical,CA:TRUE,pathlen:0" "keyUsage=critical,keyCertSign,cRLSign" \
  "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid"
concat "$dir/ca.pem" "$dir/intermediate-ca.pem" "$dir/root-ca.pem"

sign "$dir/server.pem" "$dir/server.key" "localhost" \
  "$dir/intermediate-ca.pem" "$dir/intermediate-ca.key" \
  "${server_ext[@]}" "subjectAltName=DNS:localhost,IP:127.0.0.1"
concat "$dir/server-chain.pem" "$dir/server.pem" "$dir/intermediate-ca.pem"

sign "$dir/client.pem" "$dir/client.key" "quobel-test-client" \
  "$dir/intermediate-ca.pem" "$dir/intermediate-ca.key" "${client_ext[@]}"

self_signed_ca "$dir/other-ca/ca.pem" "$dir/other-ca/ca.key" "Unrelated Test CA"
sign "$dir/other-ca/server.pem" "$dir/other-ca/server.key" "localhost" \
  "$dir/other-ca/ca.pem" "$dir/other-ca/ca.key" \
  "${server_ext[@]}" "subjectAltName=DNS:localhost,IP:127.0.0.1"
sign "$dir/other-ca/client.pem" "$dir/other-ca/client.key" "unrelated-test-client" \
  "$dir/other-ca/ca.pem" "$dir/other-ca/ca.key" "${client_ext[@]}"

sign "$dir/wrong-host/server.pem" "$dir/wrong-host/server.key" "wrong.example" \
  "$dir/intermediate-ca.pem" "$dir/intermediate-ca.key" \
  "${server_ext[@]}" "subjectAltName=DNS:wrong.example"
concat "$dir/wrong-host/server-chain.pem" "$dir/wrong-host/server.pem" "$dir/intermediate-ca.pem"
