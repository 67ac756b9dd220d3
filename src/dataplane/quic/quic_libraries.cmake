# The C libraries of the QUIC adapter. Only the sources in this folder include their headers;
# the dataplane library links them privately (PkgConfig::NGTCP2).
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
