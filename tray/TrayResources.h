// The tray's resources: its texts (Traditional Chinese, as the product ships them), its menu and
// its icons.
#pragma once

#include <cstdint>

inline constexpr uint32_t IDS_APP_TITLE = 103;
inline constexpr uint32_t IDS_ASK_STOP = 104;
inline constexpr uint32_t IDS_ASK_REBOOT = 105;
// Shares 109 with IDM_TRAY_MENU. The string table and the menu table are separate lists, so the
// ids do not meet.
inline constexpr uint32_t IDC_TRAY_CLASS = 109;
inline constexpr uint32_t IDS_ASK_CONFLICT = 110;

inline constexpr uint32_t IDM_TRAY_MENU = 109;
// These ids come back as the wParam of WM_COMMAND when the item is chosen, because menuChosen
// delivers the entry's id.
inline constexpr uint32_t IDM_CONSOLE = 32771;
inline constexpr uint32_t IDM_EXIT = 32772;

inline constexpr uint32_t IDI_NORMAL = 129;
inline constexpr uint32_t IDI_SERVICE_DOWN = 130;
inline constexpr uint32_t IDI_ALERT = 131;

// Pairs an id with a UTF-16 text. A lookup scans kTrayStrings for the matching id.
struct CStringResource {
  uint32_t id;
  const char16_t* text;
};

inline constexpr CStringResource kTrayStrings[] = {
    {IDS_APP_TITLE, u"Halvard Velmora"},
    {IDS_ASK_STOP, u"您是否要立即停止 Velmora？"},
    {IDS_ASK_REBOOT, u"Velmora 必須重新啟動電腦以更新設定。您是否要立即重新啟動？"},
    {IDC_TRAY_CLASS, u"HALVARD_BOT_ALERT_AGENT_TRAY"},
    {IDS_ASK_CONFLICT, u"Halvard Velmora 偵測到與 Velmora 不相容的產品。您是否要繼續使用 Velmora？"},
};

// Same shape as CStringResource, kept as a separate type so menu entries and strings cannot be
// mixed in one table.
struct CMenuResource {
  uint32_t id;
  const char16_t* text;
};

// Menu 109: its one popup.
inline constexpr CMenuResource kTrayMenuPopup[] = {
    {IDM_CONSOLE, u"Velmora 主控台"},
    {IDM_EXIT, u"結束 Velmora"},
};
