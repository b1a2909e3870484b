/*
 * Builds the plist trees of keyed archives with libplist and serialises them to binary; class
 * descriptions are returned unattached, for the caller to place in the objects array it hands over
 * with the root's index.
 */
#include "netfile/KeyedArchive.h"

std::string ksn_keyed_archive(plist_t objects, uint64_t root) {
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(top, "$version", plist_new_uint(100000));
    plist_t t = plist_new_dict();
    plist_dict_set_item(t, "root", plist_new_uid(root));
    plist_dict_set_item(top, "$top", t);
    plist_dict_set_item(top, "$objects", objects);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(top, &bin, &length);
    // A failed conversion leaves bin null and gives an empty text. The length is passed along
    // because the binary form can hold zero bytes.
    std::string out(bin ? bin : "", bin ? length : 0);
    plist_to_bin_free(bin);
    plist_free(top);
    return out;
}

std::string ksn_plist_text(plist_t node) {
    uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    return p ? std::string(p, static_cast<size_t>(length)) : std::string();
}

plist_t ksn_keyed_class(const char* name, std::initializer_list<const char*> chain) {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "$classname", plist_new_string(name));
    plist_t classes = plist_new_array();
    for (const char* c : chain)
        plist_array_append_item(classes, plist_new_string(c));
    plist_dict_set_item(d, "$classes", classes);
    return d;
}
