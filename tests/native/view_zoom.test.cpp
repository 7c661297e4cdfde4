// The main window's zoom steps and the file that keeps the factor between runs.
#include <gtest/gtest.h>

#include <clocale>

#include "fs_util.h"
#include "temp_dir.h"
#include "view_zoom.h"

using namespace korvelle;
using korvelle::testing::TempDir;

TEST(ViewZoom, StepsUpAndDownWithinTheBounds) {
  struct Case {
    double from, in, out;
  };
  for (const auto& c : {Case{1.0, 1.1, 0.9}, Case{0.5, 0.67, 0.5}, Case{3.0, 3.0, 2.5}, Case{0.67, 0.75, 0.5},
                        // a factor between steps goes to the nearest step on that side
                        Case{1.2, 1.25, 1.1}, Case{0.6699, 0.75, 0.5},
                        // out of bounds (an older file, a hand edit): back inside
                        Case{5.0, 3.0, 3.0}, Case{0.1, 0.5, 0.5}}) {
    EXPECT_DOUBLE_EQ(view_zoom::zoom_in(c.from), c.in) << c.from;
    EXPECT_DOUBLE_EQ(view_zoom::zoom_out(c.from), c.out) << c.from;
  }
  // From the default to the top in a bounded number of presses, and back.
  double z = view_zoom::kDefault;
  int presses = 0;
  while (z < view_zoom::kMax && presses < 20) z = view_zoom::zoom_in(z), ++presses;
  EXPECT_EQ(presses, 7);
  while (z > view_zoom::kMin && presses < 40) z = view_zoom::zoom_out(z), ++presses;
  EXPECT_DOUBLE_EQ(z, view_zoom::kMin);
}

TEST(ViewZoom, ParsesOnlyAPlainFactorInBounds) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1.25", 1.25}, {" 2.00\n", 2.0}, {"0.5", 0.5}, {"3", 3.0},          //
      {"3.5", std::nullopt}, {"0.2", std::nullopt}, {"-1", std::nullopt},  //
      {"", std::nullopt}, {"1,25", std::nullopt}, {"nan", std::nullopt}, {"1.5x", std::nullopt}, {"1e0", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(view_zoom::parse(text), want) << "'" << text << "'";
}

// Kept across runs, whatever the locale's decimal point; a missing or spoilt file is 100 %.
TEST(ViewZoom, TheFileKeepsTheFactor) {
  TempDir dir;
  const auto file = dir / view_zoom::kFile;
  EXPECT_DOUBLE_EQ(view_zoom::load(file), 1.0);
  const char* before = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved_locale = before ? before : "C";
  const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  ASSERT_FALSE(view_zoom::save(file, 1.75));
  std::setlocale(LC_NUMERIC, saved_locale.c_str());
  EXPECT_EQ(*read_file(file), "1.75\n") << (comma ? "with a comma locale" : "");
  EXPECT_DOUBLE_EQ(view_zoom::load(file), 1.75);
  ASSERT_FALSE(write_file_atomic(file, "huge", 0644));
  EXPECT_DOUBLE_EQ(view_zoom::load(file), 1.0);
}
