// What text looks like on screen, read from a picture of it: the colour of its ink, the colour
// it stands on and how far apart the two are for a reader.
#pragma once

#include <QColor>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <map>

namespace formstest {

// The contrast of two colours as readers perceive it: 1 for the same colour, 21 for black on
// white; text wants at least 4.5.
inline double ContrastRatio(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text in a picture: its background is the commonest colour, the text the colour furthest from it.
struct Ink {
    QColor text, background;
    double Contrast() const { return ContrastRatio(text, background); }
};

inline Ink InkOf(const QImage& picture) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) ++counts[picture.pixel(x, y)];
    Ink ink;
    if (counts.empty()) return ink;
    ink.background = QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                                return a.second < b.second;
                            })->first);
    ink.text = ink.background;
    for (const auto& [rgb, n] : counts)
        if (ContrastRatio(QColor(rgb), ink.background) > ink.Contrast()) ink.text = QColor(rgb);
    return ink;
}

}  // namespace formstest
