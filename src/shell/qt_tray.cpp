#include "qt_tray.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace korvelle::shell {

QtTray::QtTray(TraySpec spec, QObject* parent) : QObject(parent), spec_(std::move(spec)), menu_(std::make_unique<QMenu>()) {
  for (const auto& item : spec_.menu) {
    QAction* action = menu_->addAction(QString::fromStdString(item.label));
    action->setEnabled(true);
    const std::string id = item.id;
    connect(action, &QAction::triggered, this, [this, id] {
      if (spec_.on_menu) spec_.on_menu(id);
    });
  }
  icon_ = new QSystemTrayIcon(this);
  const QIcon image = QApplication::windowIcon();
  if (!image.isNull()) icon_->setIcon(image);
  icon_->setToolTip(QString::fromStdString(spec_.tooltip));
  // Qt opens the context menu on the secondary button only; the primary button
  // arrives as Trigger (on release) or DoubleClick.
  icon_->setContextMenu(menu_.get());
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (!spec_.on_click) return;
    switch (reason) {
      case QSystemTrayIcon::Trigger:
        spec_.on_click(TrayClick::LeftRelease);
        break;
      case QSystemTrayIcon::DoubleClick:
        spec_.on_click(TrayClick::LeftDoubleClick);
        break;
      default:
        spec_.on_click(TrayClick::Other);
        break;
    }
  });
  icon_->show();
}

QtTray::~QtTray() {
  if (icon_) icon_->hide();
}

void QtTray::set_tooltip(const std::string& text) { icon_->setToolTip(QString::fromStdString(text)); }

bool QtTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace korvelle::shell
