// The application icon as desktops draw it: every committed size is a transparent
// picture of the mark (no tile behind it), and at the sizes panels draw tray icons the
// mark stands out from a white panel and from a black one. Two fixtures show the faults
// the check is there for: the opaque dark tile and a mark without its outline.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path kIcons = fs::path(KORVELLE_SOURCE_DIR) / "assets/icons";
const fs::path kFixtures = fs::path(KORVELLE_SOURCE_DIR) / "tests/native/fixtures/app_icon";

// Relative luminance of an sRGB colour, as the WCAG contrast rules define it.
double luminance(QRgb c) {
  auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

// A pixel the panel shows through more than the icon covers it.
bool see_through(QRgb c) { return qAlpha(c) < 128; }

double contrast(QRgb a, QRgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `c` (straight alpha) drawn over an opaque background.
QRgb over(QRgb c, QRgb background) {
  const double a = qAlpha(c) / 255.0;
  auto mix = [a](int fg, int bg) { return static_cast<int>(std::lround(fg * a + bg * (1 - a))); };
  return qRgb(mix(qRed(c), qRed(background)), mix(qGreen(c), qGreen(background)), mix(qBlue(c), qBlue(background)));
}

struct Reading {
  double transparent = 0;    // share of pixels the panel shows through
  double on_white = 0;       // share of pixels at 3:1 or more against a white panel
  double on_black = 0;       // the same against a black panel
};

Reading read_icon(const QImage& loaded) {
  const QImage image = loaded.convertToFormat(QImage::Format_ARGB32);
  const QRgb white = qRgb(255, 255, 255), black = qRgb(0, 0, 0);
  Reading r;
  const double pixels = double(image.width()) * image.height();
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = image.pixel(x, y);
      if (see_through(c)) r.transparent += 1 / pixels;
      if (contrast(over(c, white), white) >= 3) r.on_white += 1 / pixels;
      if (contrast(over(c, black), black) >= 3) r.on_black += 1 / pixels;
    }
  return r;
}

QImage load(const fs::path& file) {
  QImage image(QString::fromStdString(file.string()));
  EXPECT_FALSE(image.isNull()) << file << " is not a readable PNG";
  return image;
}

// What a transparent icon that reads on any panel needs: the panel shows around and
// inside the mark, and a fair part of the mark stands out from white and from black.
constexpr double kMinTransparent = 0.2;
constexpr double kMinReadable = 0.15;

}  // namespace

TEST(AppIcon, EverySizeIsATransparentPictureOfTheMark) {
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    SCOPED_TRACE(std::to_string(size) + "x" + std::to_string(size));
    const QImage image = load(kIcons / (std::to_string(size) + "x" + std::to_string(size)) / "korvelle.png");
    ASSERT_EQ(image.size(), QSize(size, size));
    ASSERT_TRUE(image.hasAlphaChannel());
    for (const QPoint corner : {QPoint(0, 0), QPoint(size - 1, 0), QPoint(0, size - 1), QPoint(size - 1, size - 1)})
      EXPECT_TRUE(see_through(image.pixel(corner))) << "corner " << corner.x() << "," << corner.y();
    EXPECT_GE(read_icon(image).transparent, kMinTransparent);
  }
}

TEST(AppIcon, TheTrayIconReadsOnLightAndDarkPanels) {
  struct Case {
    fs::path file;
    bool transparent, reads_on_white, reads_on_black;
  };
  const Case cases[] = {
      {kIcons / "16x16/korvelle.png", true, true, true},
      {kIcons / "22x22/korvelle.png", true, true, true},
      {kIcons / "24x24/korvelle.png", true, true, true},
      {kIcons / "32x32/korvelle.png", true, true, true},
      // A dark square on a light panel, the mark lost on a dark one.
      {kFixtures / "opaque-tile-22.png", false, true, true},
      // Green alone fades into a white panel.
      {kFixtures / "no-outline-22.png", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " in " + c.file.parent_path().filename().string());
    const Reading r = read_icon(load(c.file));
    EXPECT_EQ(r.transparent >= kMinTransparent, c.transparent) << "transparent share " << r.transparent;
    EXPECT_EQ(r.on_white >= kMinReadable, c.reads_on_white) << "share readable on white " << r.on_white;
    EXPECT_EQ(r.on_black >= kMinReadable, c.reads_on_black) << "share readable on black " << r.on_black;
  }
}
