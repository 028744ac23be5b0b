#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <optional>
#include <string_view>

namespace quorlin::ui {

// The icon of a symbol name the views use ("checklist", "doc.on.doc", …): the desktop theme's
// icon of the same meaning when the theme has one (its symbolic form in the palette's `ink`
// colour, else its full-colour form), else our own single-colour drawing in `ink`. The colour is
// read each time the icon is drawn. A null icon for a name we know nothing of.
// Main thread only.
QIcon symbolIcon(std::string_view symbolName, QPalette::ColorRole ink = QPalette::ButtonText);

// Our own drawing of the symbol, whatever the theme holds (the agent's own mark in the panel
// header); a null icon for a name we have no drawing of. Main thread only.
QIcon ownSymbolIcon(std::string_view symbolName, QPalette::ColorRole ink = QPalette::ButtonText);

// The tray icon: the agent's mark, light on a dark tray and dark on a light one, with a faint
// edge of the other colour so that it stays visible where the guess is wrong; with the 6×6 red
// dot in its top-trailing corner while an update is available. `trayBackground` is the colour
// behind the icon when it could be seen; without it the application's window colour is the guess.
// The icon carries the name of its symbolic drawing in the icon theme (TrayIconName.h), which a
// tray host that looks names up draws in its own ink instead.
QIcon trayIcon(std::optional<QColor> trayBackground, bool updateDot);

}  // namespace quorlin::ui
