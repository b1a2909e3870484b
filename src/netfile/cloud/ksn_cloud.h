#pragma once
// The Google Drive ("gd") and Dropbox ("db") back-ends of the network-file layer.
#include "netfile/ksn_backends.h"

#include <QString>

struct ksn_googledrv_session;
ksn_googledrv_session* ksn_googledrv_initialize(const char* user);
void ksn_googledrv_release(ksn_googledrv_session* handle);
ksn_error ksn_googledrv_last_error(ksn_googledrv_session* handle);
ksn_file_item* ksn_googledrv_dir(void* handle, const char* folderUrl, int32_t* count);
struct ksn_dropbox_session;
ksn_dropbox_session* ksn_dropbox_initialize(const char* user);
void ksn_dropbox_release(ksn_dropbox_session* handle);
ksn_error ksn_dropbox_last_error(ksn_dropbox_session* handle);
ksn_file_item* ksn_dropbox_dir(void* handle, const char* folderUrl, int32_t* count);
// The temporary download link of a Dropbox file URL; empty when none came. Blocking. The handle is not used.
QString ksn_dropbox_get_link(ksn_dropbox_session* handle, const char* fileUrl);
// The address and headers (token included) of a "gd"/"db" file's download, for a streaming transfer.
std::string ksn_cloud_transfer_url(const std::string& url, int type, std::vector<std::string>* headers);
