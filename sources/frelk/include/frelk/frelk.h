// frelk: the two-part binary message of the WebSocket client channels.
//
// A message is a header part followed by a body part; each part is an 8-byte
// prefix (type, format, compressed flag, reserved, 32-bit big-endian payload
// length) and its payload. Problems are reported as single lines on stdout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct mbuf;

// The 8-byte prefix of one part, as it lies inside a message buffer.
struct __attribute__((packed)) frelk_part_t {
    uint8_t type;
    uint8_t format;
    uint8_t compressed;
    uint8_t reserved;
    uint32_t length;  // big-endian in composed records, host order in parsed ones
};
static_assert(sizeof(frelk_part_t) == 8, "frelk part prefix is 8 bytes");

// One message; a libre memory object (release with mem_deref).
struct frelk_t {
    int32_t parsed;      // 0: composed (wire form); 1: parsed (normalised form)
    frelk_part_t *head;  // header prefix inside mb
    frelk_part_t *body;  // body prefix inside mb
    struct mbuf *mb;     // the whole message; pos 0, end after the last byte
};

inline constexpr uint8_t FRELK_TYPE_HEAD = 1;
inline constexpr uint8_t FRELK_TYPE_BODY = 2;
inline constexpr std::size_t FRELK_PREFIX_SIZE = 8;
inline constexpr int FRELK_FORMAT_MAX = 3;
// Largest payload a compressed part may inflate to; anything bigger is refused.
inline constexpr uint64_t FRELK_MAX_INFLATED = 64ull * 1024 * 1024;
// Payload lengths travel as 32-bit numbers.
inline constexpr uint64_t FRELK_MAX_PAYLOAD = 0xFFFFFFFFull;

// z_decompress results beside 0 and -1.
inline constexpr int32_t FRELK_Z_CORRUPT = -3;
inline constexpr int32_t FRELK_Z_NOMEM = -4;
inline constexpr int32_t FRELK_Z_TOO_LARGE = -5;

// Composes two payloads into a new message. Formats must lie in 1..3; a
// non-zero compressed argument deflates that payload. 0 on success, -1 on any
// failure (out untouched).
int32_t frelk_compose(frelk_t **out, int head_format, int head_compressed, const uint8_t *head,
                      std::size_t head_len, int body_format, int body_compressed, const uint8_t *body,
                      std::size_t body_len);

// Parses received bytes into a new normalised message (plain payloads, host
// order lengths). 0 on success, -1 on any failure (out untouched).
int32_t frelk_parse(frelk_t **out, const uint8_t *data, std::size_t len);

void frelk_destructor(void *arg);

// How far received bytes make up one message, checked as frelk_parse checks
// the two prefixes but silently and without copying.
enum frelk_completeness {
    FRELK_COMPLETE,    // both parts are all there (a compressed part may still fail to inflate)
    FRELK_INCOMPLETE,  // a valid start: more bytes can complete it
    FRELK_MALFORMED,   // no bytes, or a prefix frelk_parse refuses
};

// For FRELK_INCOMPLETE, `needed` (when given) receives the least total size
// the message can have, as far as the prefixes received so far tell.
frelk_completeness frelk_check(const uint8_t *data, std::size_t len, uint64_t *needed = nullptr);

// Appends a 4-byte big-endian length and the zlib stream of the bytes to mb.
// 0 on success, -1 on bad arguments (no bytes, length 0), a zlib start
// failure, a deflate error or a failed buffer write.
int32_t z_compress(struct mbuf *mb, const uint8_t *data, std::size_t len);

// Appends a 4-byte host-order length and the inflated bytes to mb. 0 on
// success, -1 on bad arguments or a zlib start failure, FRELK_Z_CORRUPT on
// corrupt or truncated data, FRELK_Z_NOMEM when memory runs out and
// FRELK_Z_TOO_LARGE when the output would exceed max_out bytes.
int32_t z_decompress(struct mbuf *mb, const uint8_t *data, std::size_t len,
                     uint64_t max_out = FRELK_MAX_INFLATED);

// Payload length of a part of msg in host order, whichever form msg has.
uint32_t frelk_part_length(const frelk_t *msg, const frelk_part_t *part);

inline const uint8_t *frelk_part_payload(const frelk_part_t *part) {
    return reinterpret_cast<const uint8_t *>(part) + FRELK_PREFIX_SIZE;
}

// The bytes of the whole message (what goes on the wire for a composed one).
const uint8_t *frelk_data(const frelk_t *msg);
std::size_t frelk_size(const frelk_t *msg);

// Owning handle for one reference to a message.
struct FrelkDeref {
    void operator()(frelk_t *msg) const noexcept;
};
using FrelkPtr = std::unique_ptr<frelk_t, FrelkDeref>;

// A new handle holding its own reference to msg.
FrelkPtr FrelkRef(frelk_t *msg);
