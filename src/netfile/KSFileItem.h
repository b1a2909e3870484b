#pragma once
// The archivable model of one directory entry, with the list helpers of the explorer screens (filters, sort) and the
// playlist and link files kept through the network-file layer as keyed archives.
#include "netfile/ksn.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class KSFileItem;
using KSFileItemList = std::vector<std::shared_ptr<KSFileItem>>;

enum : int32_t {
    KSItemFile = 1,
    KSItemFolder = 2,
    KSItemLink = 0x80,
    KSItemPlaylist = 0x100,
    KSItemBack = 0x200,
};

class KSFileItem {
public:
    int32_t index = 0;
    int32_t attributes = 0;
    std::string url, symlinkURL, folderURL, hashURL;
    int64_t createtime = 0, modtime = 0, accesstime = 0, writetime = 0;
    int64_t size = 0;

    static std::shared_ptr<KSFileItem> fileItem(const ksn_file_item& record);
    // The same, taking the record's texts over instead of copying them (a long listing is held once).
    static std::shared_ptr<KSFileItem> fileItem(ksn_file_item&& record);
    static KSFileItemList fileItemToArray(const ksn_file_item* records, int32_t count, const std::string& folderURL);
    static std::shared_ptr<KSFileItem> backItem();
    static bool saveFileItemArrayToPlayListURL(const std::string& url, const std::string* name,
                                               const KSFileItemList& items);
    // nullopt when the file cannot be opened or holds no archive.
    static std::optional<KSFileItemList> loadFileItemFromPlayListURL(const std::string& url);
    static bool addFileItemToPlayListURL(const std::string& url, const std::shared_ptr<KSFileItem>& item);
    static KSFileItemList filterHidden(const KSFileItemList& items, const std::vector<std::string>& names);
    static KSFileItemList filterByContainExt(const KSFileItemList& items, const std::vector<std::string>& exts);
    static KSFileItemList filterSubtitle(const KSFileItemList& items);
    static KSFileItemList filterByContain(const KSFileItemList& items, const std::string& text);
    static KSFileItemList sortItem(const KSFileItemList& items, int32_t mode);

    void initWithItem(const ksn_file_item& record);
    void initWithItem(ksn_file_item&& record);
    const std::string& name() const { return m_name; }
    void setName(const std::string& name);
    std::string nameForEdit() const;
    std::string displayName() const;
    bool saveSymlink() const;
    bool createSymlink(const std::string& folderURL) const;
    std::string extension() const;
    bool isFolder() const { return (attributes & ~KSItemLink) != KSItemFile; }
    bool isSymlink() const { return attributes & KSItemLink; }
    bool isPlaylist() const { return attributes & KSItemPlaylist; }
    bool isBack() const { return attributes & KSItemBack; }

private:
    std::string m_name;
};

// The stable hash text of an entry: name, time (bits 0x2A300 cleared) and size.
std::string getHashFromName(const std::string& name, int64_t time, int64_t size);
// The path extension of a name ("" when none), as the platform's path helpers give it.
std::string ksn_path_extension(const std::string& name);

// ---- keyed archives (binary property lists in the keyed-archiver layout) ----
std::string ksn_archive_item(const KSFileItem& item);
std::string ksn_archive_items(const KSFileItemList& items);
// Decodes an archived item or array of items; nullopt for anything else (checked strictly: hostile input).
std::optional<KSFileItemList> ksn_unarchive_items(const std::string& bytes);
