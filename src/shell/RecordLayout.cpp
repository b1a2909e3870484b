/*
 * Copies records between their C++ form and their on-disk image, guided by a table of field
 * descriptions. Encoding reads at each field's memory offset and writes at its file offset;
 * decoding goes the other way with the same table, so both must be given matching descriptions.
 * The little-endian helpers do the byte order for both directions. Neither direction checks
 * lengths, so the caller supplies buffers that cover every field.
 */
#include "shell/RecordLayout.h"

#include <bit>
#include <cstring>

namespace shell {

// Three I32 elements take 12 bytes, while a Bytes field takes exactly its count.
size_t FieldDesc::fileSize() const {
    switch (kind) {
    case FieldKind::I32:
    case FieldKind::F32:
        return 4 * count;
    case FieldKind::I64:
        return 8 * count;
    case FieldKind::Bytes:
        return count;
    }
    return 0;
}

// 0x01020304 is written as 04 03 02 01.
void putLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getLE32(const uint8_t* p) {
    // Each byte is widened to unsigned before shifting; a plain uint8_t would become a signed int,
    // and a high top byte would overflow it.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLE64(uint8_t* p, uint64_t v) {
    // The low half comes first, which keeps all eight bytes little-endian.
    putLE32(p, static_cast<uint32_t>(v));
    putLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t getLE64(const uint8_t* p) {
    return static_cast<uint64_t>(getLE32(p)) | static_cast<uint64_t>(getLE32(p + 4)) << 32;
}

// Bytes of the image that no field covers are left untouched, so the caller must set them
// beforehand.
void encodeRecord(const std::vector<FieldDesc>& fields, const void* record, uint8_t* out) {
    const auto* base = static_cast<const uint8_t*>(record);
    for (const FieldDesc& f : fields) {
        const uint8_t* src = base + f.memoryOffset;
        uint8_t* dst = out + f.fileOffset;
        for (size_t i = 0; i < f.count; ++i) {
            switch (f.kind) {
            case FieldKind::I32: {
                int32_t v;
                // Copied through memcpy, so the source need not be aligned for its type.
                std::memcpy(&v, src + 4 * i, 4);
                putLE32(dst + 4 * i, static_cast<uint32_t>(v));
                break;
            }
            case FieldKind::F32: {
                float v;
                std::memcpy(&v, src + 4 * i, 4);
                // Stores the bit pattern, not a converted number: 1.0f is 0x3F800000 and becomes
                // 00 00 80 3F.
                putLE32(dst + 4 * i, std::bit_cast<uint32_t>(v));
                break;
            }
            case FieldKind::I64: {
                int64_t v;
                std::memcpy(&v, src + 8 * i, 8);
                putLE64(dst + 8 * i, static_cast<uint64_t>(v));
                break;
            }
            case FieldKind::Bytes:
                dst[i] = src[i];
                break;
            }
        }
    }
}

// Record members without a description keep the value they had before the call.
void decodeRecord(const std::vector<FieldDesc>& fields, const uint8_t* in, void* record) {
    auto* base = static_cast<uint8_t*>(record);
    for (const FieldDesc& f : fields) {
        const uint8_t* src = in + f.fileOffset;
        uint8_t* dst = base + f.memoryOffset;
        for (size_t i = 0; i < f.count; ++i) {
            switch (f.kind) {
            case FieldKind::I32: {
                int32_t v = static_cast<int32_t>(getLE32(src + 4 * i));
                std::memcpy(dst + 4 * i, &v, 4);
                break;
            }
            case FieldKind::F32: {
                float v = std::bit_cast<float>(getLE32(src + 4 * i));
                std::memcpy(dst + 4 * i, &v, 4);
                break;
            }
            case FieldKind::I64: {
                int64_t v = static_cast<int64_t>(getLE64(src + 8 * i));
                std::memcpy(dst + 8 * i, &v, 8);
                break;
            }
            case FieldKind::Bytes:
                dst[i] = src[i];
                break;
            }
        }
    }
}

// Compares the text of the names and returns the first match, or null. The pointer leads into the
// vector and lasts only as long as its elements stay in place.
const FieldDesc* findField(const std::vector<FieldDesc>& fields, const std::string& name) {
    for (const FieldDesc& f : fields)
        if (name == f.name) return &f;
    return nullptr;
}

} // namespace shell
