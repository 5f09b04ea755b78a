#!/bin/sh
# make-test-certs.sh DIR: a throwaway test CA and server certificates for the
# TLS tests, made fresh each run so that no key is ever committed.
#
# Writes into DIR (created if missing):
#   ca.pem                       the test CA the clients under test trust
#   good.pem / good.key          signed by it, for localhost, 127.0.0.1 and ::1
#   expired.pem / expired.key    signed by it, same names, expired in 2021
#   otherhost.pem / otherhost.key  signed by it, for other.example only
#   unknown-ca.pem               a second CA that nobody trusts
#   selfsigned.pem / selfsigned.key  signed by that second CA, same names as good
# Every key is EC prime256v1 (fast to make). Quiet unless something fails.
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
if ! command -v openssl >/dev/null 2>&1; then
  echo "$0: the openssl command is missing (Debian package openssl)" >&2
  exit 1
fi

out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/log

# Runs openssl with its chatter kept aside; shows it when the command fails.
run() {
  if ! openssl "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "$0: openssl $1 failed" >&2
    exit 1
  fi
}

# make_ca NAME: a self-signed CA certificate and key in $work.
make_ca() {
  run ecparam -name prime256v1 -genkey -noout -out "$work/$1.key"
  run req -x509 -new -key "$work/$1.key" -sha256 -days 3650 -subj "/CN=vms-sim $1" \
    -config /dev/null \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$work/$1.pem"
  mkdir -p "$work/$1.db"
  : >"$work/$1.db/index.txt"
}

# sign CA NAME SAN STARTDATE ENDDATE: $out/NAME.pem and $out/NAME.key, a
# server certificate issued by CA. openssl ca is used because it is the one
# signing command of openssl 3.0 that accepts validity dates in the past.
sign() {
  ca=$1 name=$2 san=$3 start=$4 end=$5
  cat >"$work/$name.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = $work/$ca.db/index.txt
new_certs_dir = $work/$ca.db
certificate = $work/$ca.pem
private_key = $work/$ca.key
rand_serial = yes
default_md = sha256
unique_subject = no
policy = any
email_in_dn = no
[any]
commonName = supplied
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = $san
CNF
  run ecparam -name prime256v1 -genkey -noout -out "$work/$name.key"
  run req -new -key "$work/$name.key" -subj "/CN=$name" -config /dev/null -out "$work/$name.csr"
  run ca -batch -notext -config "$work/$name.cnf" -extensions server \
    -startdate "$start" -enddate "$end" -in "$work/$name.csr" -out "$out/$name.pem"
  # The key last, readable by its owner only, as a real server key would be.
  (umask 077 && cp "$work/$name.key" "$out/$name.key")
}

# Valid from yesterday to ten years on: the tests never meet the edges.
now=$(date -u +%s)
from=$(date -u -d "@$((now - 86400))" +%Y%m%d%H%M%SZ)
until=$(date -u -d "@$((now + 3650 * 86400))" +%Y%m%d%H%M%SZ)
names="DNS:localhost,IP:127.0.0.1,IP:::1"

make_ca ca
make_ca unknown-ca
sign ca good "$names" "$from" "$until"
sign ca expired "$names" 20200101000000Z 20210101000000Z
sign ca otherhost "DNS:other.example" "$from" "$until"
sign unknown-ca selfsigned "$names" "$from" "$until"
cp "$work/ca.pem" "$out/ca.pem"
cp "$work/unknown-ca.pem" "$out/unknown-ca.pem"
