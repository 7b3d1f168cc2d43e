#!/bin/sh
# Makes a QUIC server certificate and its private key of the shape that
# torva-client expects: self-signed, serial 1, RSA 2048, SHA-256, not a CA,
# naming the fixed TLS server name, localhost, 127.0.0.1 and ::1; valid
# for ten years from now.
#
#   make-server-cert.sh DIR [SERVER_NAME]
#
# DIR then holds server.crt (build it in with -DTORVA_QUIC_SERVER_CERT=...)
# and server.key (for the tunnel server only; keep it secret).
set -eu
dir=${1:?usage: make-server-cert.sh DIR [SERVER_NAME]}
name=${2:-node.zarvik.net}
mkdir -p "$dir"
umask 077
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 3650 -set_serial 1 \
  -subj "/CN=$name" -keyout "$dir/server.key" -out "$dir/server.crt" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
  -addext "extendedKeyUsage=serverAuth" \
  -addext "subjectAltName=DNS:$name,DNS:localhost,IP:127.0.0.1,IP:::1" \
  -addext "subjectKeyIdentifier=none" -addext "authorityKeyIdentifier=none" 2>/dev/null
chmod 644 "$dir/server.crt"
echo "$dir/server.crt $dir/server.key"
