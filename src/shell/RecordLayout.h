#pragma once
// Byte layouts of the records that are stored on disk. Each field is named with its place in the file and its place
// in the C++ record, and is encoded on its own (little-endian integers, IEEE 754 singles), so the file format never
// depends on how the compiler lays a struct out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace shell {

enum class FieldKind { I32, F32, I64, Bytes };

struct FieldDesc {
    const char* name;
    size_t fileOffset;
    FieldKind kind;
    size_t count;        // elements for I32/F32/I64 arrays, bytes for Bytes
    size_t memoryOffset; // offsetof in the C++ record
    size_t fileSize() const;
};

// Encodes the record at `record` into `out` (which holds the whole image) field by field.
void encodeRecord(const std::vector<FieldDesc>& fields, const void* record, uint8_t* out);
// Decodes an image into the record field by field. `in` must hold the whole image.
void decodeRecord(const std::vector<FieldDesc>& fields, const uint8_t* in, void* record);

const FieldDesc* findField(const std::vector<FieldDesc>& fields, const std::string& name);

// Little-endian helpers.
void putLE32(uint8_t* p, uint32_t v);
uint32_t getLE32(const uint8_t* p);
void putLE64(uint8_t* p, uint64_t v);
uint64_t getLE64(const uint8_t* p);

} // namespace shell
