#include "WIFIView/CloudSettingViewController.h"

CloudSettingViewController::CloudSettingViewController() = default;
CloudSettingViewController::~CloudSettingViewController() = default;
void CloudSettingViewController::setEnable(bool, bool) {}
void CloudSettingViewController::setIpadMode() {}
