#pragma once
// Keyed archives: binary property lists in the keyed-archiver layout ("$archiver", "$version", "$top" with "root",
// "$objects"), as the playlist and link files and "auth.plist" are written.
#include <plist/plist.h>

#include <cstdint>
#include <initializer_list>
#include <string>

// The archive of the objects array (taken over and freed) whose object `root` is the root.
std::string ksn_keyed_archive(plist_t objects, uint64_t root);
// A class description object ("$classname" and the "$classes" chain).
plist_t ksn_keyed_class(const char* name, std::initializer_list<const char*> chain);
// The text of a string node, zero bytes included (libplist's copying getter asserts on those, which a hostile file
// can hold).
std::string ksn_plist_text(plist_t node);
