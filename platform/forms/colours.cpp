// Colours that stay readable: the contrast of text on its background, and the text colours of
// disabled labels, frames and buttons.
#include "forms/internal.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace forms::detail {

double Contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor ReadableOn(const QColor& text, const QColor& background) {
    constexpr double kReadable = 6;
    if (Contrast(text, background) >= kReadable) return text;
    const QColor towards = Contrast(Qt::black, background) >= Contrast(Qt::white, background) ? QColor(Qt::black)
                                                                                             : QColor(Qt::white);
    QColor mixed = towards;
    for (int step = 1; step <= 16; ++step) {
        const double t = step / 16.0;
        const QColor c = QColor::fromRgbF(float(text.redF() + (towards.redF() - text.redF()) * t),
                                          float(text.greenF() + (towards.greenF() - text.greenF()) * t),
                                          float(text.blueF() + (towards.blueF() - text.blueF()) * t));
        if (Contrast(c, background) >= kReadable) {
            mixed = c;
            break;
        }
    }
    return mixed;
}

void MakeDisabledTextReadable() {
    // A disabled window (the main window while a download window is open, or during an
    // unattended run) still shows what its labels, frames and buttons say: the style's light
    // grey for disabled text (about 1.6:1 on the window's grey) is darkened until it reads. It
    // stays a grey, apart from the enabled black, so a disabled control still looks disabled.
    // Menus keep the style's grey: a greyed command there says only that it cannot be chosen.
    QPalette palette = QApplication::palette();
    const struct {
        QPalette::ColorRole text, background;
    } pairs[] = {{QPalette::WindowText, QPalette::Window}, {QPalette::ButtonText, QPalette::Button},
                 {QPalette::Text, QPalette::Base}};
    for (const auto& p : pairs) {
        const QColor text = palette.color(QPalette::Disabled, p.text);
        palette.setColor(QPalette::Disabled, p.text, ReadableOn(text, palette.color(QPalette::Disabled, p.background)));
    }
    for (const char* kind : {"QLabel", "QGroupBox", "QAbstractButton"}) QApplication::setPalette(palette, kind);
}

}  // namespace forms::detail
