#pragma once
// The tray icon on QSystemTrayIcon (StatusNotifierItem or XEmbed on Linux, the menu
// bar on macOS), built from the core's description.
#include <QObject>
#include <memory>
#include <optional>
#include <string>

#include "../app_handle.h"

class QMenu;
class QSystemTrayIcon;

namespace korvelle::shell {

class QtTray : public QObject {
 public:
  explicit QtTray(TrayOptions options, QObject* parent = nullptr);
  ~QtTray() override;
  const std::string& id() const { return options_.id; }
  void set_tooltip(const std::string& text);
  static bool available();

 private:
  TrayOptions options_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_ = nullptr;
};

}  // namespace korvelle::shell
