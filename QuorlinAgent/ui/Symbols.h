#pragma once

#include <QColor>
#include <QIcon>
#include <string_view>

namespace quorlin::ui {

// The icon of a symbol name the views use ("checklist", "doc.on.doc", …): the desktop theme's
// icon of the same meaning when the theme has one, else a small monochrome drawing of ours.
QIcon symbolIcon(std::string_view symbolName);

// The tray icon: a monochrome stack drawn for a light or a dark panel, with the 6×6 red dot in
// its top-trailing corner while an update is available.
QIcon trayIcon(bool darkPanel, bool updateDot);

}  // namespace quorlin::ui
