#!/usr/bin/env bash
# Makes the TLS tests' certificates in DIR at run time, so no private key is
# ever part of the repository. Every key is a fresh 2048-bit RSA key, but
# client-ec.key (P-256).
#
#   make_certs.sh DIR
#
# DIR/ca.pem             the test root CA that the tests name as their CA file
# DIR/server.pem, .key   localhost and 127.0.0.1, signed by ca, valid now
# DIR/expired.pem, .key  the same names, signed by ca, expired in 2021
# DIR/wrongname.pem, .key
#                        wrong.invalid and 127.0.0.9 only, signed by ca
# DIR/octal.pem, .key    127.0.16.11 only, signed by ca: the decimal reading of
#                        127.0.16.011, whose system reading is 127.0.16.9
# DIR/untrusted.pem, .key
#                        localhost and 127.0.0.1, signed by other-ca
# DIR/other-ca.pem       a CA nobody trusts
# DIR/client-ca.pem      the CA a server names to check client certificates
# DIR/client.pem, .key   a client certificate signed by client-ca
# DIR/client-key.pem     client.pem's key, encrypted with client.pass
# DIR/client-key-sha1.pem
#                        the same, encrypted with AES-128 and a key derived
#                        through HMAC-SHA-1 (client-key.pem: AES-256, SHA-256)
# DIR/client.p12         client.pem and its key as PKCS#12, with client.pass
# DIR/revoked.pem, .key  localhost, signed by ca, which revoked it
# DIR/crl-ca.pem         ca's CRL, current, listing revoked.pem
# DIR/crl-ca-expired.pem ca's CRL, whose next update was in 2020
# DIR/crl-other-ca.pem   other-ca's CRL, current, empty
# DIR/client-ec.p12      client-ec.pem and its key as PKCS#12, with client.pass
# DIR/client-3des.p12    client.pem and its key as PKCS#12 of the legacy
#                        encryption (3DES for the key and the certificates),
#                        with client.pass
# DIR/client.pass        the password (one line, no line feed)
# DIR/stranger.pem, .key a client certificate signed by other-ca
# DIR/client-ec.pem, .key
#                        a client certificate signed by client-ca, of an EC
#                        key (P-256)
# Chains that the system's checks may pass and the library's own rules
# refuse (each .pem holds the server's certificate, then its intermediate):
# DIR/eku.pem, .key      localhost, under an intermediate of ca whose
#                        extended key usage is clientAuth alone
# DIR/anyeku.pem, .key   the same under one whose usage is anyExtendedKeyUsage
# DIR/p224.pem, .key     localhost, under an intermediate of a P-224 key
# DIR/rsa1024.pem, .key  localhost, of a 1024-bit RSA key, signed by ca
# DIR/wildcards.pem, .key
#                        *.test, f*.partial.test and *.example.test, signed
#                        by ca
# Runs in a few seconds; prints nothing unless it fails.
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

cat >openssl.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid
[wrongname]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.invalid, IP:127.0.0.9
authorityKeyIdentifier = keyid
[octal]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.16.11
authorityKeyIdentifier = keyid
[clientonly_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[anyeku_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = anyExtendedKeyUsage
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[sub_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[wildcards]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:*.test, DNS:f*.partial.test, DNS:*.example.test
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
CNF

key() {
  case "${KEY_KIND:-rsa}" in
    ec | p224)
      local curve=P-256
      [ "$KEY_KIND" = ec ] || curve=P-224
      openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$curve -out "$1" 2>/dev/null
      return
      ;;
  esac
  local bits=2048
  [ "${KEY_KIND:-rsa}" = rsa ] || bits=1024
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$1" 2>/dev/null ||
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out "$1" 2>/dev/null
}

# make_ca NAME CN
make_ca() {
  key "$1.key"
  openssl req -config openssl.cnf -new -x509 -key "$1.key" -subj "/CN=$2" -days 3650 \
    -extensions v3_ca -out "$1.pem"
}

# sign NAME CA CN EXTENSIONS [START END]
sign() {
  local name=$1 ca=$2 cn=$3 ext=$4
  key "$name.key"
  openssl req -config openssl.cnf -new -key "$name.key" -subj "/CN=$cn" -out "$name.csr"
  : >index.txt
  [ -f serial ] || echo 1000 >serial
  local dates=(-days 825)
  if [ $# -ge 6 ]; then dates=(-startdate "$5" -enddate "$6"); fi
  openssl ca -config openssl.cnf -batch -notext -cert "$ca.pem" -keyfile "$ca.key" \
    -extensions "$ext" "${dates[@]}" -in "$name.csr" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr"
}

make_ca ca "plinkard test CA"
make_ca other-ca "plinkard untrusted CA"
make_ca client-ca "plinkard client CA"
sign server ca localhost server
sign expired ca localhost server 20200101000000Z 20210101000000Z
sign wrongname ca wrong.invalid wrongname
sign octal ca 127.0.16.11 octal
sign untrusted other-ca localhost server
sign client client-ca "plinkard test client" client
sign stranger other-ca "plinkard stranger" client
KEY_KIND=ec sign client-ec client-ca "plinkard EC client" client
sign clientonly-ca ca "plinkard clientAuth-only CA" clientonly_ca
sign anyeku-ca ca "plinkard any-usage CA" anyeku_ca
KEY_KIND=p224 sign p224-ca ca "plinkard P-224 CA" sub_ca
for pair in eku:clientonly-ca anyeku:anyeku-ca p224:p224-ca; do
  sign "${pair%%:*}" "${pair#*:}" localhost server
  cat "${pair#*:}.pem" >>"${pair%%:*}.pem"
done
KEY_KIND=rsa1024 sign rsa1024 ca localhost server
sign wildcards ca "plinkard wildcards" wildcards
sign revoked ca localhost server
openssl ca -config openssl.cnf -revoke revoked.pem -cert ca.pem -keyfile ca.key 2>/dev/null
openssl ca -config openssl.cnf -gencrl -cert ca.pem -keyfile ca.key -crldays 30 \
  -out crl-ca.pem 2>/dev/null
openssl ca -config openssl.cnf -gencrl -cert ca.pem -keyfile ca.key \
  -crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z -out crl-ca-expired.pem \
  2>/dev/null
: >index.txt
openssl ca -config openssl.cnf -gencrl -cert other-ca.pem -keyfile other-ca.key -crldays 30 \
  -out crl-other-ca.pem 2>/dev/null

printf '%s' "test-$RANDOM$RANDOM" >client.pass
openssl pkcs8 -topk8 -v2 aes-256-cbc -in client.key -out client-key.pem -passout file:client.pass
openssl pkcs8 -topk8 -v2 aes-128-cbc -v2prf hmacWithSHA1 -in client.key -out client-key-sha1.pem \
  -passout file:client.pass
openssl pkcs12 -export -in client.pem -inkey client.key -certfile client-ca.pem \
  -passout file:client.pass -out client.p12
openssl pkcs12 -export -in client-ec.pem -inkey client-ec.key -passout file:client.pass \
  -out client-ec.p12
openssl pkcs12 -export -in client.pem -inkey client.key -keypbe PBE-SHA1-3DES \
  -certpbe PBE-SHA1-3DES -macalg sha1 -passout file:client.pass -out client-3des.p12
# The tests read the keys; nobody else needs to.
chmod 600 ./*.key client-key.pem client-key-sha1.pem ./*.p12 client.pass
rm -f index.txt* serial* openssl.cnf ./[0-9A-F][0-9A-F]*.pem
