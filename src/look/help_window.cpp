#include "look/help_window.h"

HelpWindow::HelpWindow(QWidget* parent, const QColor&, const QColor&, const QColor&)
    : QWidget(parent, Qt::Window) {}
