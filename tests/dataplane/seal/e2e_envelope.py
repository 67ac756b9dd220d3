#!/usr/bin/env python3
"""An independent end-to-end envelope, written from the wire layout with python's
cryptography package, to check the agent's envelope against.

  seal <own_private_hex> <peer_public_hex> <packet_hex>...   one envelope per line
  open <own_private_hex> <sender_public_hex> <envelope_hex>   the packet, then the counter

Envelope: 0x01 | key length (2, big-endian) = 32 | sender X25519 public key |
nonce (4-byte random prefix, 8-byte big-endian counter from 1) |
AES-256-GCM(packet) with its 16-byte tag, no associated data.
Key: HKDF-SHA-256 over the X25519 shared secret, no salt, info "TAVELO-e2e-v1", 32 bytes.
"""
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def session_key(own_private: bytes, peer_public: bytes) -> bytes:
    shared = X25519PrivateKey.from_private_bytes(own_private).exchange(
        X25519PublicKey.from_public_bytes(peer_public))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                info=b"TAVELO-e2e-v1").derive(shared)


def own_public(own_private: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(own_private).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def seal(own_private: bytes, peer_public: bytes, packets):
    aead = AESGCM(session_key(own_private, peer_public))
    sender = own_public(own_private)
    prefix = os.urandom(4)
    for counter, packet in enumerate(packets, start=1):
        nonce = prefix + struct.pack(">Q", counter)
        yield (bytes([1]) + struct.pack(">H", len(sender)) + sender + nonce +
               aead.encrypt(nonce, packet, None))


def open_envelope(own_private: bytes, sender_public: bytes, env: bytes):
    if len(env) < 63 or env[0] != 1:
        raise ValueError("bad envelope header")
    (key_len,) = struct.unpack(">H", env[1:3])
    if key_len != 32:
        raise ValueError("bad key length")
    sender = env[3:35]
    if sender != sender_public:
        raise ValueError("unexpected sender " + sender.hex())
    nonce = env[35:47]
    packet = AESGCM(session_key(own_private, sender)).decrypt(nonce, env[47:], None)
    return packet, struct.unpack(">Q", nonce[4:])[0]


def main(argv):
    mode, own, peer = argv[1], bytes.fromhex(argv[2]), bytes.fromhex(argv[3])
    if mode == "seal":
        for env in seal(own, peer, [bytes.fromhex(a) for a in argv[4:]]):
            print(env.hex())
    elif mode == "open":
        packet, counter = open_envelope(own, peer, bytes.fromhex(argv[4]))
        print(packet.hex())
        print(counter)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
