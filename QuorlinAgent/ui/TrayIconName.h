#pragma once

#include <QIcon>
#include <QString>
#include <filesystem>

namespace quorlin::ui {

// The tray icon's names in the hicolor icon theme: the agent's mark as a symbolic icon, which a
// tray host draws in its own panel's ink (so it reads on any panel, light or dark), and the same
// mark with the update dot, which such a host draws in its theme's error red.
inline constexpr const char* kTrayIconName = "com.quorlin.agent-symbolic";
inline constexpr const char* kTrayIconUpdateName = "com.quorlin.agent-update-symbolic";

// Puts both named icons in the user's hicolor theme (<dataHome>/icons/hicolor/scalable/apps/),
// where a tray host looks a name up, unless the same drawings are there already: an agent run
// from its bundle has installed nothing else. False when one could not be written; a host then
// draws the pixmaps. Any thread.
bool installTrayIconNames(const std::filesystem::path& dataHome);

// `pixmaps` under `name`: a host that looks names up in the icon theme draws the named icon, one
// that takes pictures (or an XEmbed tray, which Qt draws in) draws `pixmaps`. Main thread only.
QIcon namedIcon(const QIcon& pixmaps, const QString& name);

}  // namespace quorlin::ui
