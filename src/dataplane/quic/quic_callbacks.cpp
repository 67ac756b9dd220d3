// The ngtcp2 callbacks of every connection in one constant table. Cryptography is ngtcp2's
// GnuTLS glue; every other entry is a short trampoline into a ConnCore member, called with
// the core as user data while its mutex is held. Client-only and server-only entries sit
// side by side: ngtcp2 calls each only on its own side.
#include <ngtcp2/ngtcp2_crypto.h>

#include "dataplane/quic/conn_core.h"

namespace tavelo::dataplane {

// Carries ngtcp2's events to the connection they concern. ngtcp2 hands back the user pointer, Core
// turns it into a ConnCore, and the member of the same name does the work and supplies the return
// code. Arguments the core does not take are dropped here. The table below ties these functions
// and the library's crypto helpers to ngtcp2's slots by field name.
struct ConnCallbacks {
  // The cast is unchecked, so the user pointer given to ngtcp2 must be a plain ConnCore*. It takes
  // no ownership: the core must outlive the ngtcp2 call that runs the callback.
  static ConnCore& Core(void* user) { return *static_cast<ConnCore*>(user); }

  static int HandshakeCompleted(ngtcp2_conn*, void* user) {
    // Zero tells ngtcp2 to go on; a nonzero result makes the ngtcp2 call in progress fail.
    return Core(user).HandshakeCompleted();
  }
  static int HandshakeConfirmed(ngtcp2_conn*, void* user) {
    return Core(user).HandshakeConfirmed();
  }
  // The offset can be dropped because ngtcp2 delivers a stream's bytes in order and without gaps.
  // The end of the stream arrives in `flags`.
  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t /*offset*/,
                            const uint8_t* data, size_t len, void* user, void*) {
    return Core(user).RecvStreamData(flags, id, data, len);
  }
  // Offset 1000 with length 500 acknowledges bytes 1000 to 1499. ngtcp2 keeps no copy of stream
  // data, so the sender must hold those bytes until this call.
  static int AckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                             void*) {
    return Core(user).AckedStreamData(id, offset, len);
  }
  static int StreamOpen(ngtcp2_conn*, int64_t id, void* user) { return Core(user).StreamOpen(id); }
  static int StreamClose(ngtcp2_conn*, uint32_t /*flags*/, int64_t id, uint64_t /*code*/,
                         void* user, void*) {
    return Core(user).StreamClose(id);
  }
  // The peer gave up sending on the stream; StreamStopSending is the other direction, the peer no
  // longer reading.
  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t /*final_size*/, uint64_t code,
                         void* user, void*) {
    return Core(user).StreamReset(id, code);
  }
  static int StreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
    return Core(user).StreamStopSending(id, code);
  }
  // Without the new limit this is only a signal that more local streams may open, which
  // OpenStreamSync waits for.
  static int ExtendMaxStreams(ngtcp2_conn*, uint64_t /*max_streams*/, void* user) {
    return Core(user).ExtendMaxStreams();
  }
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t /*max_data*/, void* user,
                                 void*) {
    return Core(user).ExtendMaxStreamData(id);
  }
  static int RecvDatagram(ngtcp2_conn*, uint32_t /*flags*/, const uint8_t* data, size_t len,
                          void* user) {
    return Core(user).RecvDatagram(data, len);
  }
  // There is no result to report a failure with, so all `len` bytes must be filled on return.
  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandomBytes(dest, len); }
  // Both outputs are filled in place: an id of `len` bytes and the stateless reset token belonging
  // to it.
  static int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                             void* user) {
    return Core(user).NewConnectionId(cid, token, len);
  }
  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    return Core(user).RemoveConnectionId(cid);
  }
};

// In the order ngtcp2_callbacks declares its fields.
constexpr ngtcp2_callbacks kConnCallbacks{
    .client_initial = ngtcp2_crypto_client_initial_cb,
    .recv_client_initial = ngtcp2_crypto_recv_client_initial_cb,
    .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
    .handshake_completed = ConnCallbacks::HandshakeCompleted,
    .encrypt = ngtcp2_crypto_encrypt_cb,
    .decrypt = ngtcp2_crypto_decrypt_cb,
    .hp_mask = ngtcp2_crypto_hp_mask_cb,
    .recv_stream_data = ConnCallbacks::RecvStreamData,
    .acked_stream_data_offset = ConnCallbacks::AckedStreamData,
    .stream_open = ConnCallbacks::StreamOpen,
    .stream_close = ConnCallbacks::StreamClose,
    .recv_retry = ngtcp2_crypto_recv_retry_cb,
    .extend_max_local_streams_bidi = ConnCallbacks::ExtendMaxStreams,
    .rand = ConnCallbacks::Rand,
    .get_new_connection_id = ConnCallbacks::NewConnectionId,
    .remove_connection_id = ConnCallbacks::RemoveConnectionId,
    .update_key = ngtcp2_crypto_update_key_cb,
    .stream_reset = ConnCallbacks::StreamReset,
    .extend_max_stream_data = ConnCallbacks::ExtendMaxStreamData,
    .handshake_confirmed = ConnCallbacks::HandshakeConfirmed,
    .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
    .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
    .recv_datagram = ConnCallbacks::RecvDatagram,
    .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
    .stream_stop_sending = ConnCallbacks::StreamStopSending,
    .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
};

}  // namespace tavelo::dataplane
