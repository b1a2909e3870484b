#pragma once
// Keyed archives: binary property lists in the keyed-archiver layout ("$archiver" "NSKeyedArchiver", "$version"
// 100000, "$top" with the top-level keys, "$objects" with every object, references as UIDs into "$objects", the
// first object "$null"). The writer builds one; the reader checks one strictly, since such files can come from
// anywhere: every reference is bounds- and type-checked and no reference is followed through itself.
#include <initializer_list>
#include <optional>
#include <plist/plist.h>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class KeyedArchiveWriter {
public:
    KeyedArchiveWriter();
    ~KeyedArchiveWriter();
    KeyedArchiveWriter(const KeyedArchiveWriter&) = delete;
    KeyedArchiveWriter& operator=(const KeyedArchiveWriter&) = delete;

    // Appends a node to "$objects" (the archive takes it over) and answers its UID.
    uint64_t add(plist_t node);
    uint64_t string(const std::string& text);
    // A class description; each class name is stored once however often it is asked for.
    uint64_t classNode(const char* name, std::initializer_list<const char*> chain);
    // A new object dictionary of `className` (described by `chain`); fill it through `dict`.
    uint64_t object(const char* className, std::initializer_list<const char*> chain, plist_t* dict);
    // An array object ("NSMutableArray") of the given references.
    uint64_t array(const std::vector<uint64_t>& refs);
    // The binary plist with `top` as "$top" (key -> UID).
    std::string finish(const std::vector<std::pair<std::string, uint64_t>>& top);

private:
    plist_t m_objects;
    std::vector<std::pair<std::string, uint64_t>> m_classes;
};

class KeyedArchiveReader {
public:
    // Parses bytes (at most maxBytes); valid() is false unless they hold a keyed archive.
    explicit KeyedArchiveReader(const std::string& bytes, size_t maxBytes = 64u << 20);
    ~KeyedArchiveReader();
    KeyedArchiveReader(const KeyedArchiveReader&) = delete;
    KeyedArchiveReader& operator=(const KeyedArchiveReader&) = delete;

    bool valid() const { return m_objects != nullptr; }
    // The reference stored under a key of "$top", or nullptr.
    plist_t topReference(const char* key) const;
    // The object a reference refers to when it has the wanted type; nullptr otherwise.
    plist_t at(plist_t uidNode, plist_type want) const;
    // The string a UID node refers to; nullopt when it is not one.
    std::optional<std::string> text(plist_t uidNode) const;
    // The "$classname" of an object dictionary; empty when it has none.
    std::string className(plist_t object) const;
    // The member references of an array object ("NS.objects"); nullopt when it is not an array object.
    std::optional<std::vector<plist_t>> arrayMembers(plist_t object) const;

private:
    plist_t m_root = nullptr;
    plist_t m_top = nullptr;
    plist_t m_objects = nullptr;
};

// The object index a reference names: a UID, or its XML form (a dictionary with the one key "CF$UID"); nullopt for
// anything else.
std::optional<uint64_t> plistUidOf(plist_t node);
// The text of a string node, length-aware (a hostile file can hold zero bytes inside a text).
std::string plistStringOf(plist_t node);
// True when text is UTF-8 without zero bytes, so it can be written back as it was read.
bool plistCleanText(const std::string& text);

} // namespace platform
