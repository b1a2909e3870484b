/*
 * Builds and reads object graphs stored as a flat array in which objects point to each other by
 * index. The writer appends nodes and hands out their positions as UIDs, then finish wraps the
 * array in the outer dictionary and serializes it. The reader parses the bytes into one tree and
 * exposes its parts only after the outer layout has been checked. From there a caller takes a
 * reference from the top dictionary, resolves it with a wanted type, and reads the class name,
 * text or members of what it gets.
 */
#include "platform/foundation/KeyedArchive.h"

#include <QString>

namespace platform {

// Gives empty text for a node without a string pointer too, so callers that must tell the two
// apart check the node type first.
std::string plistStringOf(plist_t node) {
    uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    return p ? std::string(p, static_cast<size_t>(length)) : std::string();
}

// Bytes that are not UTF-8 become U+FFFD in the round trip through QString, so the result no
// longer equals the input.
bool plistCleanText(const std::string& t) {
    if (t.find('\0') != std::string::npos) return false;
    return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())).toUtf8().toStdString() == t;
}

// Takes index 0 for "$null", so the first object a caller adds gets UID 1.
KeyedArchiveWriter::KeyedArchiveWriter() : m_objects(plist_new_array()) {
    string("$null");
}

KeyedArchiveWriter::~KeyedArchiveWriter() {
    if (m_objects) plist_free(m_objects);
}

// UIDs are positions in the array, so nodes are only ever appended; removing or reordering one
// would break references already handed out.
uint64_t KeyedArchiveWriter::add(plist_t node) {
    plist_array_append_item(m_objects, node);
    return plist_array_get_size(m_objects) - 1;
}

// The text ends at its first zero byte, because it is passed on as a C string.
uint64_t KeyedArchiveWriter::string(const std::string& s) {
    return add(plist_new_string(s.c_str()));
}

// Lookup is by name alone: when the name is already stored, its first chain stays and the one
// passed now is ignored.
uint64_t KeyedArchiveWriter::classNode(const char* name, std::initializer_list<const char*> chain) {
    for (const auto& [known, uid] : m_classes)
        if (known == name) return uid;
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "$classname", plist_new_string(name));
    plist_t classes = plist_new_array();
    for (const char* c : chain)
        plist_array_append_item(classes, plist_new_string(c));
    plist_dict_set_item(d, "$classes", classes);
    const uint64_t uid = add(d);
    m_classes.emplace_back(name, uid);
    return uid;
}

// The object is appended before its class is looked up, so it gets the lower UID. In a new writer
// the first object is 1 and its class 2; a second object of that class is 3 and points to 2 again.
// The dictionary handed out through dict still belongs to the archive: the caller fills it before
// finish and must not free it.
uint64_t KeyedArchiveWriter::object(const char* className, std::initializer_list<const char*> chain, plist_t* dict) {
    plist_t d = plist_new_dict();
    const uint64_t self = add(d);
    // The class description follows its first object, as the archiver lays it out.
    plist_dict_set_item(d, "$class", plist_new_uid(classNode(className, chain)));
    *dict = d;
    return self;
}

// Members keep the order of refs, and a UID given twice is stored twice.
uint64_t KeyedArchiveWriter::array(const std::vector<uint64_t>& refs) {
    plist_t d = plist_new_dict();
    const uint64_t self = add(d);
    plist_t members = plist_new_array();
    for (uint64_t r : refs)
        plist_array_append_item(members, plist_new_uid(r));
    plist_dict_set_item(d, "NS.objects", members);
    plist_dict_set_item(d, "$class",
                        plist_new_uid(classNode("NSMutableArray", {"NSMutableArray", "NSArray", "NSObject"})));
    return self;
}

// Serializes everything added so far and frees the whole tree, so UIDs and dictionaries obtained
// earlier are no longer usable afterwards. The result is empty when no binary form was produced.
std::string KeyedArchiveWriter::finish(const std::vector<std::pair<std::string, uint64_t>>& topKeys) {
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(top, "$version", plist_new_uint(100000));
    plist_t t = plist_new_dict();
    for (const auto& [key, uid] : topKeys)
        plist_dict_set_item(t, key.c_str(), plist_new_uid(uid));
    plist_dict_set_item(top, "$top", t);
    plist_dict_set_item(top, "$objects", m_objects);
    // Without this the destructor could free the array a second time after top has been freed.
    m_objects = nullptr; // now owned by top
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(top, &bin, &length);
    std::string out(bin ? bin : "", bin ? length : 0);
    plist_to_bin_free(bin);
    plist_free(top);
    m_objects = plist_new_array();
    m_classes.clear();
    return out;
}

// Accepts a null node, so the result of a dictionary lookup can be passed in unchecked.
std::optional<uint64_t> plistUidOf(plist_t node) {
    if (!node) return std::nullopt;
    uint64_t uid = 0;
    if (plist_get_node_type(node) == PLIST_UID) {
        plist_get_uid_val(node, &uid);
        return uid;
    }
    // The XML form writes a reference as a dictionary with the one key "CF$UID"; converters may keep it that way.
    if (plist_get_node_type(node) == PLIST_DICT && plist_dict_get_size(node) == 1) {
        plist_t v = plist_dict_get_item(node, "CF$UID");
        if (v && plist_get_node_type(v) == PLIST_UINT) {
            plist_get_uint_val(v, &uid);
            return uid;
        }
    }
    return std::nullopt;
}

// On any failed check m_top and m_objects both stay null, which makes valid() false and lets the
// other lookups answer with nothing.
KeyedArchiveReader::KeyedArchiveReader(const std::string& bytes, size_t maxBytes) {
    if (bytes.size() < 8 || bytes.size() > maxBytes) return;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &m_root);
    if (!m_root || plist_get_node_type(m_root) != PLIST_DICT) return;
    plist_t archiver = plist_dict_get_item(m_root, "$archiver");
    plist_t top = plist_dict_get_item(m_root, "$top");
    plist_t objects = plist_dict_get_item(m_root, "$objects");
    if (archiver && plist_get_node_type(archiver) == PLIST_STRING && plistStringOf(archiver) == "NSKeyedArchiver" &&
        top && plist_get_node_type(top) == PLIST_DICT && objects && plist_get_node_type(objects) == PLIST_ARRAY) {
        // Both point into the tree of m_root, which alone is freed; nodes handed out live only as
        // long as the reader.
        m_top = top;
        m_objects = objects;
    }
}

KeyedArchiveReader::~KeyedArchiveReader() {
    if (m_root) plist_free(m_root);
}

// Returns the reference node itself, not the object behind it; pass it to at() or text() to
// resolve it.
plist_t KeyedArchiveReader::topReference(const char* key) const {
    if (!m_top) return nullptr;
    plist_t n = plist_dict_get_item(m_top, key);
    return plistUidOf(n) ? n : nullptr;
}

plist_t KeyedArchiveReader::at(plist_t uidNode, plist_type want) const {
    const auto uid = plistUidOf(uidNode);
    // The bound is checked on the full 64-bit value, before the cast below could cut a huge UID
    // down to a valid index. With 3 objects, UID 3 is refused.
    if (!m_objects || !uid || *uid >= plist_array_get_size(m_objects)) return nullptr;
    plist_t n = plist_array_get_item(m_objects, static_cast<uint32_t>(*uid));
    return n && plist_get_node_type(n) == want ? n : nullptr;
}

std::optional<std::string> KeyedArchiveReader::text(plist_t uidNode) const {
    plist_t n = at(uidNode, PLIST_STRING);
    if (!n) return std::nullopt;
    return plistStringOf(n);
}

std::string KeyedArchiveReader::className(plist_t obj) const {
    if (!obj || plist_get_node_type(obj) != PLIST_DICT) return {};
    plist_t cls = at(plist_dict_get_item(obj, "$class"), PLIST_DICT);
    // An object that names itself as its own class is treated as having none.
    if (!cls || cls == obj) return {};
    plist_t name = plist_dict_get_item(cls, "$classname");
    if (!name || plist_get_node_type(name) != PLIST_STRING) return {};
    return plistStringOf(name);
}

std::optional<std::vector<plist_t>> KeyedArchiveReader::arrayMembers(plist_t obj) const {
    const std::string cls = className(obj);
    // This also covers a null or non-dictionary obj, for which className is empty.
    if (cls != "NSMutableArray" && cls != "NSArray") return std::nullopt;
    plist_t refs = plist_dict_get_item(obj, "NS.objects");
    if (!refs || plist_get_node_type(refs) != PLIST_ARRAY) return std::nullopt;
    std::vector<plist_t> out;
    const uint32_t n = plist_array_get_size(refs);
    out.reserve(n);
    // The members are handed out unchecked; resolving each through at() or text() applies the
    // bounds and type checks.
    for (uint32_t k = 0; k < n; ++k)
        out.push_back(plist_array_get_item(refs, k));
    return out;
}

} // namespace platform
