/*
 * Builds and reads frelk messages as libre memory objects whose single mbuf holds both parts back
 * to back. frelk_compose writes the wire form with big-endian lengths, deflating parts on request.
 * frelk_parse checks both prefixes, then copies each part and inflates the flagged ones, storing
 * host-order lengths. frelk_check repeats the prefix checks on partial input without copying. In
 * both forms head and body point into mb->buf, and mb->pos is reset to 0 once both parts are
 * written.
 */
#include "frelk/frelk.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "frelk/re_mbuf.h"

namespace {

// Output room reserved before each zlib step, and the most a single inflate step may produce.
constexpr std::size_t kChunk = 16384;
// Extra room a parsed message gets beyond the received size.
constexpr std::size_t kParseSlack = 4000;
// Largest single zlib call (zlib counts in unsigned int).
constexpr std::size_t kMaxZlibIo = std::size_t{1} << 30;

// Every failure in this file reports through here, one line on standard output.
void Report(const char *line) {
    std::printf("%s\n", line);
}

// memcpy writes through a possibly unaligned spot inside the packed prefix. For example, 300
// becomes the bytes 00 00 01 2C.
void PutU32Be(uint8_t *dst, uint32_t v) {
    const uint32_t be = htonl(v);
    std::memcpy(dst, &be, sizeof be);
}

uint32_t GetU32Be(const uint8_t *src) {
    uint32_t be;
    std::memcpy(&be, src, sizeof be);
    return ntohl(be);
}

// Native byte order is used for parsed messages, whose lengths frelk_part_length returns
// unconverted.
void PutU32Host(uint8_t *dst, uint32_t v) {
    std::memcpy(dst, &v, sizeof v);
}

// Makes sure mb can take `want` more bytes at pos, growing geometrically so
// streamed output costs amortised constant time per byte.
bool ReserveAtPos(mbuf *mb, std::size_t want) {
    if (mb->size - mb->pos >= want) {
        return true;
    }
    // Grows to at least half again the old size. With size 1000, pos 900 and want 16384, the
    // target is 17284. With size 40000 and pos 39000, the growth to 60000 wins over 55384.
    std::size_t target = mb->pos + want;
    std::size_t grown = mb->size + mb->size / 2;
    if (grown > target) {
        target = grown;
    }
    return mbuf_resize(mb, target) == 0;
}

// zlib writes straight into buf and only pos is advanced, so end has to be moved here for the
// bytes to count in frelk_size.
void SetEndAfterPos(mbuf *mb) {
    if (mb->end < mb->pos) {
        mb->end = mb->pos;
    }
}

bool ValidFormat(int format) {
    return format >= 1 && format <= FRELK_FORMAT_MAX;
}

// Writes one part of a message being composed. false after reporting.
bool ComposePart(mbuf *mb, uint8_t type, int format, int compressed, const uint8_t *data, std::size_t len) {
    const uint8_t flag = static_cast<uint8_t>(compressed & 0xFF);
    // The first four prefix bytes are type, format, compressed flag and a zero reserved byte. The
    // length that follows is written either by z_compress or below.
    const uint8_t prefix[4] = {type, static_cast<uint8_t>(format), flag, 0};
    if (mbuf_write_mem(mb, prefix, sizeof prefix) != 0) {
        Report("mbuf_write() fail!");
        return false;
    }
    // A null payload pointer counts as empty, whatever len says.
    if (data == nullptr) {
        len = 0;
    }
    // An empty payload is written as length 0 without a zlib stream, also
    // when compression was asked for; the reader takes it as empty.
    if (compressed != 0 && len != 0) {
        // z_compress writes the length slot itself and fills it with the deflated stream's size.
        if (z_compress(mb, data, len) != 0) {
            Report("z_compress() fail!");
            return false;
        }
        return true;
    }
    uint8_t lenBytes[4];
    // len fits 32 bits because frelk_compose refuses larger payloads before calling here.
    PutU32Be(lenBytes, static_cast<uint32_t>(len));
    if (mbuf_write_mem(mb, lenBytes, sizeof lenBytes) != 0 || (len != 0 && mbuf_write_mem(mb, data, len) != 0)) {
        Report("mbuf_write() fail!");
        return false;
    }
    return true;
}

// Checks one part of received bytes at `offset`; on failure reports the
// reason (the caller adds which part). Returns the part's payload length.
bool CheckPart(const uint8_t *data, std::size_t len, std::size_t offset, uint32_t *payloadLen) {
    // Callers keep offset within len: the head check proves 8 + headLen <= len before the body's
    // offset is used.
    const uint64_t have = static_cast<uint64_t>(len) - offset;
    if (have < FRELK_PREFIX_SIZE) {
        Report("Not enough data!");
        return false;
    }
    const uint8_t *p = data + offset;
    // Type bytes 0 to 2 and format bytes 0 to 3 pass. The flag and reserved bytes are not checked.
    if (p[0] > FRELK_TYPE_BODY) {
        Report("Wrong type!");
        return false;
    }
    if (p[1] > FRELK_FORMAT_MAX) {
        Report("Wrong format!");
        return false;
    }
    const uint32_t plen = GetU32Be(p + 4);
    // The sum is done in 64 bits, so a length near 2^32 cannot wrap. With 20 bytes left, a length
    // of 12 just fits (8 + 12).
    if (have < FRELK_PREFIX_SIZE + static_cast<uint64_t>(plen)) {
        Report("Wrong size!");
        return false;
    }
    *payloadLen = plen;
    return true;
}

// Copies one received part into the normalised message. false after reporting.
bool NormalisePart(mbuf *mb, const uint8_t *part, uint32_t payloadLen) {
    // Type, format, flag and reserved are copied as received. A parsed part therefore still shows
    // its compressed flag, even though its payload is now plain.
    if (mbuf_write_mem(mb, part, 4) != 0) {
        Report("mbuf_write() fail!");
        return false;
    }
    const uint8_t *payload = part + FRELK_PREFIX_SIZE;
    // A flagged part is inflated, up to FRELK_MAX_INFLATED bytes, and z_decompress writes the
    // host-order length of the result.
    if (part[2] != 0 && payloadLen != 0) {
        if (z_decompress(mb, payload, payloadLen) != 0) {
            Report("z_decompress() fail!");
            return false;
        }
        return true;
    }
    // A compressed part of length 0 carries no stream: it is an empty payload.
    uint8_t lenBytes[4];
    PutU32Host(lenBytes, payloadLen);
    if (mbuf_write_mem(mb, lenBytes, sizeof lenBytes) != 0 ||
        (payloadLen != 0 && mbuf_write_mem(mb, payload, payloadLen) != 0)) {
        Report("mbuf_write() fail!");
        return false;
    }
    return true;
}

}  // namespace

// libre runs this when the last reference to the message goes, which releases the buffer and
// leaves mb null.
void frelk_destructor(void *arg) {
    auto *msg = static_cast<frelk_t *>(arg);
    msg->mb = static_cast<mbuf *>(mem_deref(msg->mb));
}

frelk_completeness frelk_check(const uint8_t *data, std::size_t len, uint64_t *needed) {
    if (data == nullptr || len == 0) {
        return FRELK_MALFORMED;
    }
    uint64_t offset = 0;
    for (int part = 0; part < 2; ++part) {
        // offset only moves to a part's end once len has reached it, so this never underflows.
        const uint64_t have = len - offset;
        // Whatever of the prefix has arrived must already be acceptable.
        if (have >= 1 && data[offset] > FRELK_TYPE_BODY) {
            return FRELK_MALFORMED;
        }
        if (have >= 2 && data[offset + 1] > FRELK_FORMAT_MAX) {
            return FRELK_MALFORMED;
        }
        if (have < FRELK_PREFIX_SIZE) {
            if (needed != nullptr) {
                *needed = offset + FRELK_PREFIX_SIZE;
            }
            return FRELK_INCOMPLETE;
        }
        const uint64_t end = offset + FRELK_PREFIX_SIZE + GetU32Be(data + offset + 4);
        if (len < end) {
            if (needed != nullptr) {
                *needed = part == 0 ? end + FRELK_PREFIX_SIZE : end;
            }
            return FRELK_INCOMPLETE;
        }
        offset = end;
    }
    return FRELK_COMPLETE;
}

int32_t frelk_compose(frelk_t **out, int head_format, int head_compressed, const uint8_t *head,
                      std::size_t head_len, int body_format, int body_compressed, const uint8_t *body,
                      std::size_t body_len) {
    if (out == nullptr) {
        Report("NULL parameter!");
        return -1;
    }
    if (!ValidFormat(head_format) || !ValidFormat(body_format)) {
        Report("Unknown format!");
        return -1;
    }
    // Sizes beyond 32 bits are refused before anything is allocated.
    if (static_cast<uint64_t>(head_len) > FRELK_MAX_PAYLOAD || static_cast<uint64_t>(body_len) > FRELK_MAX_PAYLOAD) {
        Report("Wrong size!");
        return -1;
    }
    auto *msg = static_cast<frelk_t *>(mem_zalloc(sizeof(frelk_t), frelk_destructor));
    if (msg == nullptr) {
        Report("mem_zalloc() fail!");
        return -1;
    }
    // Exact size for plain parts: one allocation for the system's own messages.
    msg->mb = mbuf_alloc(head_len + body_len + 2 * FRELK_PREFIX_SIZE);
    if (msg->mb == nullptr) {
        Report("mbuf_alloc() fail!");
        // Dropping the only reference runs frelk_destructor, which releases the buffer; the later
        // failure paths rely on the same.
        mem_deref(msg);
        return -1;
    }
    msg->parsed = 0;
    if (!ComposePart(msg->mb, FRELK_TYPE_HEAD, head_format, head_compressed, head, head_len)) {
        mem_deref(msg);
        return -1;
    }
    // The body's start is kept as an offset, because a pointer could go stale while the body part
    // grows the buffer.
    const std::size_t bodyOffset = msg->mb->pos;
    if (!ComposePart(msg->mb, FRELK_TYPE_BODY, body_format, body_compressed, body, body_len)) {
        mem_deref(msg);
        return -1;
    }
    // Taken only now: the buffer may have moved while a compressed part grew it.
    msg->head = reinterpret_cast<frelk_part_t *>(msg->mb->buf);
    msg->body = reinterpret_cast<frelk_part_t *>(msg->mb->buf + bodyOffset);
    // Readers start at the front, and end still marks the message size.
    msg->mb->pos = 0;
    *out = msg;
    return 0;
}

int32_t frelk_parse(frelk_t **out, const uint8_t *data, std::size_t len) {
    if (data == nullptr || len == 0 || out == nullptr) {
        Report("NULL parameter!");
        return -1;
    }
    uint32_t headLen = 0;
    if (!CheckPart(data, len, 0, &headLen)) {
        Report("Parse Head fail!");
        return -1;
    }
    // This cannot pass len, because the head check proved 8 + headLen <= len.
    const std::size_t bodyOffset = FRELK_PREFIX_SIZE + headLen;
    uint32_t bodyLen = 0;
    if (!CheckPart(data, len, bodyOffset, &bodyLen)) {
        Report("Parse Body fail!");
        return -1;
    }
    auto *msg = static_cast<frelk_t *>(mem_zalloc(sizeof(frelk_t), frelk_destructor));
    if (msg == nullptr) {
        Report("mem_zalloc() fail!");
        return -1;
    }
    // Inflated parts can outgrow len plus the slack; ReserveAtPos then enlarges the buffer.
    msg->mb = mbuf_alloc(len + kParseSlack);
    if (msg->mb == nullptr) {
        Report("mbuf_alloc() fail!");
        mem_deref(msg);
        return -1;
    }
    msg->parsed = 1;
    if (!NormalisePart(msg->mb, data, headLen)) {
        mem_deref(msg);
        return -1;
    }
    // The body's place in the copy differs from bodyOffset whenever the head was inflated.
    const std::size_t outBodyOffset = msg->mb->pos;
    if (!NormalisePart(msg->mb, data + bodyOffset, bodyLen)) {
        mem_deref(msg);
        return -1;
    }
    msg->head = reinterpret_cast<frelk_part_t *>(msg->mb->buf);
    msg->body = reinterpret_cast<frelk_part_t *>(msg->mb->buf + outBodyOffset);
    msg->mb->pos = 0;
    *out = msg;
    return 0;
}

int32_t z_compress(mbuf *mb, const uint8_t *data, std::size_t len) {
    if (mb == nullptr || data == nullptr || len == 0) {
        Report("NULL parameter!");
        return -1;
    }
    // A four-byte slot is written first and filled with the stream length once that is known.
    const std::size_t lenPos = mb->pos;
    static const uint8_t kPlaceholder[4] = {0, 0, 0, 0};
    if (mbuf_write_mem(mb, kPlaceholder, sizeof kPlaceholder) != 0) {
        Report("mbuf_write() fail!");
        return -1;
    }
    // Zeroed allocator fields make zlib use its default malloc and free.
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
        Report("deflateInit() fail!");
        return -1;
    }
    const std::size_t streamStart = mb->pos;
    const uint8_t *next = data;
    std::size_t left = len;
    bool ok = true;
    int rc = Z_OK;
    while (ok && rc != Z_STREAM_END) {
        // Input is handed over in slices of at most 1 GiB, because avail_in is an unsigned int. A
        // 3 GiB payload goes in three slices.
        if (zs.avail_in == 0) {
            const std::size_t take = std::min(left, kMaxZlibIo);
            zs.next_in = const_cast<Bytef *>(next);
            zs.avail_in = static_cast<uInt>(take);
            next += take;
            left -= take;
        }
        // Z_FINISH is asked for only once the last slice is taken. deflate is then called again
        // until it returns Z_STREAM_END.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        if (!ReserveAtPos(mb, kChunk)) {
            Report("mbuf_write() fail!");
            ok = false;
            break;
        }
        const std::size_t space = std::min(mb->size - mb->pos, kMaxZlibIo);
        zs.next_out = mb->buf + mb->pos;
        zs.avail_out = static_cast<uInt>(space);
        rc = deflate(&zs, flush);
        // pos advances by exactly the bytes that deflate produced in this step.
        mb->pos += space - zs.avail_out;
        SetEndAfterPos(mb);
        if (rc == Z_STREAM_ERROR) {
            Report("deflate() fail!");
            ok = false;
        }
    }
    deflateEnd(&zs);
    // The length excludes the four-byte slot itself.
    const uint64_t streamLen = mb->pos - streamStart;
    if (ok && streamLen > FRELK_MAX_PAYLOAD) {
        Report("Wrong size!");
        ok = false;
    }
    if (!ok) {
        // Rolling back to lenPos drops the slot and any partial stream, so mb ends where it stood
        // before the call.
        mb->pos = lenPos;
        mb->end = lenPos;
        return -1;
    }
    // The slot is filled big-endian, as the wire form wants.
    PutU32Be(mb->buf + lenPos, static_cast<uint32_t>(streamLen));
    return 0;
}

int32_t z_decompress(mbuf *mb, const uint8_t *data, std::size_t len, uint64_t max_out) {
    if (mb == nullptr || data == nullptr || len == 0) {
        Report("NULL parameter!");
        return -1;
    }
    // The limit is clamped so the inflated length always fits the 32-bit slot.
    if (max_out > FRELK_MAX_PAYLOAD) {
        max_out = FRELK_MAX_PAYLOAD;
    }
    const std::size_t lenPos = mb->pos;
    static const uint8_t kPlaceholder[4] = {0, 0, 0, 0};
    if (mbuf_write_mem(mb, kPlaceholder, sizeof kPlaceholder) != 0) {
        return FRELK_Z_NOMEM;
    }
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        Report("inflateInit() fail!");
        mb->pos = mb->end = lenPos;
        return -1;
    }
    const std::size_t dataStart = mb->pos;
    const uint8_t *next = data;
    std::size_t left = len;
    int32_t result = 0;
    for (;;) {
        if (zs.avail_in == 0 && left != 0) {
            const std::size_t take = std::min(left, kMaxZlibIo);
            zs.next_in = const_cast<Bytef *>(next);
            zs.avail_in = static_cast<uInt>(take);
            next += take;
            left -= take;
        }
        const uint64_t produced = mb->pos - dataStart;
        // Room for one byte past the limit, so an oversized stream shows itself.
        const uint64_t allowed = max_out + 1 - produced;
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(allowed, kChunk));
        if (!ReserveAtPos(mb, want)) {
            Report("inflate() fail!");
            result = FRELK_Z_NOMEM;
            break;
        }
        // The room is capped by free space, the limit and zlib's unsigned int counts.
        const std::size_t space =
            static_cast<std::size_t>(std::min<uint64_t>({mb->size - mb->pos, allowed, kMaxZlibIo}));
        zs.next_out = mb->buf + mb->pos;
        zs.avail_out = static_cast<uInt>(space);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        mb->pos += space - zs.avail_out;
        SetEndAfterPos(mb);
        // These codes mean the data itself is bad, as opposed to memory running out.
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) {
            Report("inflate() fail!");
            result = FRELK_Z_CORRUPT;
            break;
        }
        if (rc == Z_MEM_ERROR) {
            Report("inflate() fail!");
            result = FRELK_Z_NOMEM;
            break;
        }
        if (static_cast<uint64_t>(mb->pos - dataStart) > max_out) {
            Report("inflate() fail!");
            result = FRELK_Z_TOO_LARGE;
            break;
        }
        // This is checked only after the size check, so a stream ending past the limit is still
        // refused.
        if (rc == Z_STREAM_END) {
            break;
        }
        // When output room ran out instead, the loop goes round again with fresh room.
        if (zs.avail_in == 0 && left == 0 && zs.avail_out != 0) {
            // Input used up, room left, and still no end: the stream was cut short.
            Report("inflate() fail!");
            result = FRELK_Z_CORRUPT;
            break;
        }
    }
    inflateEnd(&zs);
    if (result != 0) {
        // On any failure the slot and the partial output are removed again.
        mb->pos = mb->end = lenPos;
        return result;
    }
    // Host order here, matching the parsed form that frelk_part_length reads unconverted.
    PutU32Host(mb->buf + lenPos, static_cast<uint32_t>(mb->pos - dataStart));
    return 0;
}

// The length is read from bytes 4 to 7. In composed form the bytes 00 00 00 05 give 5 after ntohl;
// in parsed form they are already native.
uint32_t frelk_part_length(const frelk_t *msg, const frelk_part_t *part) {
    uint32_t raw;
    std::memcpy(&raw, reinterpret_cast<const uint8_t *>(part) + 4, sizeof raw);
    return msg->parsed ? raw : ntohl(raw);
}

const uint8_t *frelk_data(const frelk_t *msg) {
    return msg->mb->buf;
}

// This works because pos was reset to 0 and end marks the last byte.
std::size_t frelk_size(const frelk_t *msg) {
    return msg->mb->end;
}

// Drops this handle's reference; the message is freed only when no other reference remains.
void FrelkDeref::operator()(frelk_t *msg) const noexcept {
    mem_deref(msg);
}

// Adds a reference, so the caller's own reference stays valid after the handle releases its own.
FrelkPtr FrelkRef(frelk_t *msg) {
    return FrelkPtr(static_cast<frelk_t *>(mem_ref(msg)));
}
