// FFmpeg locating, the capture command line and process control, with small stand-in
// programs where the real FFmpeg cannot show the case.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "recorder/capture.h"
#include "recorder/ffmpeg.h"
#include "recorder/process.h"
#include "recorder/recordings_folder.h"
#include "commands.h"
#include "fake_app.h"
#include "state.h"
#include "upload/worker.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "upload/text_util.h"

using namespace korvelle;
using namespace korvelle::recorder;
using korvelle::testing::TempDir;
namespace fs = std::filesystem;

using korvelle::testing::ScopedEnv;

namespace {

// The build passes the source folder in as a macro, so the fixture scripts are found without
// relying on the working directory.
const fs::path kFixtures = fs::path(KORVELLE_SOURCE_DIR) / "tests/native/fixtures/recorder";

// Creates missing parent folders and replaces the content of an existing file. The mode makes the
// result executable, so it can pass for a program.
void touch(const fs::path& path, const std::string& content = "#!/bin/sh\n") {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement. That matters for scripts, because
  // Linux refuses to execute a file that is still open for writing.
  std::ofstream(path) << content;
  ::chmod(path.c_str(), 0755);
}


}  // namespace

// --- Device listing (macOS) ------------------------------------------------------------------

struct ListingCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* listing;
  const char* index;
};

class ListingParser : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingParser, ChoosesTheScreenDevice) {
  EXPECT_EQ(parse_screen_device_index(GetParam().listing), GetParam().index);
}

// The rows fix these rules: a screen counts only after the video header and before the audio one,
// the first screen wins, and the number comes from the last bracket group before the name. In
// "TwoScreens" that gives 3, not 4. In "AudioSectionFirst" the screen with number 2 stands under
// audio, so the answer falls back to "0". Letter case and line endings make no difference.
INSTANTIATE_TEST_SUITE_P(
    Listings, ListingParser,
    ::testing::Values(
        ListingCase{"CameraThenScreen",
                    "[AVFoundation indev @ 0x7f9] AVFoundation video devices:\r\n"
                    "[AVFoundation indev @ 0x7f9] [0] FaceTime HD Camera\r\n"
                    "[AVFoundation indev @ 0x7f9] [3] Capture screen 0\r\n"
                    "[AVFoundation indev @ 0x7f9] AVFoundation audio devices:\r\n"
                    "[AVFoundation indev @ 0x7f9] [0] MacBook Pro Microphone\r\n",
                    "3"},
        ListingCase{"TwoScreens",
                    "[AVFoundation indev @ 0x1] AVFoundation video devices:\n"
                    "[AVFoundation indev @ 0x1] [0] FaceTime HD Camera\n"
                    "[AVFoundation indev @ 0x1] [3] Capture screen 0\n"
                    "[AVFoundation indev @ 0x1] [4] Capture screen 1\n",
                    "3"},
        ListingCase{"NoScreen",
                    "[AVFoundation indev @ 0x1] AVFoundation video devices:\n"
                    "[AVFoundation indev @ 0x1] [0] FaceTime HD Camera\n"
                    "[AVFoundation indev @ 0x1] AVFoundation audio devices:\n",
                    "0"},
        ListingCase{"AudioSectionFirst",
                    "[AVFoundation indev @ 0x1] AVFoundation video devices:\n"
                    "[AVFoundation indev @ 0x1] [0] FaceTime HD Camera\n"
                    "[AVFoundation indev @ 0x1] AVFoundation audio devices:\n"
                    "[AVFoundation indev @ 0x1] [2] Capture screen 0\n",
                    "0"},
        ListingCase{"ScreenLineBeforeHeader",
                    "[AVFoundation indev @ 0x1] [5] Capture screen 0\n"
                    "[AVFoundation indev @ 0x1] AVFoundation video devices:\n"
                    "[AVFoundation indev @ 0x1] [0] FaceTime HD Camera\n",
                    "0"},
        ListingCase{"LastBracketGroupWins", "AVFoundation video devices:\n[1] [7] Capture Screen\n", "7"},
        ListingCase{"Empty", "", "0"}),
    [](const auto& info) { return info.param.name; });

// The input name is "video:audio", and "none" in the second place leaves sound out.
TEST(CaptureArgs, AvfoundationInputNamesTheDeviceWithoutAudio) {
  EXPECT_EQ(avfoundation_input_args("3"), (std::vector<std::string>{"-f", "avfoundation", "-capture_cursor", "1", "-i",
                                                                     "3:none"}));
}

// --- Preset clamps and the filter -------------------------------------------------------------

struct PresetCase {
  RecordingPresetInput input;
  std::uint32_t width, height;
  double fps;
  std::uint32_t crf, gop;
  // Only the beginning of the filter, so that a row can leave out the parts it is not about.
  const char* filter_start;
};

class PresetClamp : public ::testing::TestWithParam<PresetCase> {};

// The rows pin the limits: width 640 to 3840, height 360 to 2160, rate 1/600 to 30, crf 18 to 40.
// The gop is two seconds of frames, rounded to a whole number and at least 1: 30 fps gives 60,
// 1.25 fps gives 2.5 and so 3, and 0.25 fps gives 0.5 and so 1.
TEST_P(PresetClamp, GivesEffectiveValuesAndFilter) {
  const auto& c = GetParam();
  auto e = effective_preset(c.input);
  EXPECT_EQ(e.width, c.width);
  EXPECT_EQ(e.height, c.height);
  EXPECT_DOUBLE_EQ(e.fps, c.fps);
  EXPECT_EQ(e.crf, c.crf);
  EXPECT_EQ(e.gop, c.gop);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(video_filter(e).rfind(c.filter_start, 0), 0u) << video_filter(e);
}

INSTANTIATE_TEST_SUITE_P(
    Presets, PresetClamp,
    ::testing::Values(PresetCase{{1280, 720, 60, 28}, 1280, 720, 30, 28, 60, "fps=30.000000,"},
                      PresetCase{{1280, 720, 0, 28}, 1280, 720, 1.0 / 600, 28, 1, "fps=0.001667,"},
                      PresetCase{{1280, 720, 5, 28}, 1280, 720, 5, 28, 10, "fps=5.000000,"},
                      PresetCase{{1280, 720, 0.25, 28}, 1280, 720, 0.25, 28, 1, "fps=0.250000,"},
                      PresetCase{{100, 5000, 5, 10}, 640, 2160, 5, 18, 10, "fps=5.000000,scale=640:2160:"},
                      PresetCase{{9000, 100, 5, 51}, 3840, 360, 5, 40, 10, "fps=5.000000,scale=3840:360:"},
                      PresetCase{{1280, 720, 1.25, 28}, 1280, 720, 1.25, 28, 3, "fps=1.250000,"}));

TEST(CaptureArgs, FullLinuxCommandLine) {
  auto e = effective_preset({1280, 720, 5, 28});
  // The geometry is width, height, then the offsets. The size goes into "-video_size" and the
  // offsets are appended to the display name, so this monitor to the right of another becomes
  // ":7+1920,0".
  auto input = x11grab_input_args(":7", MonitorGeometry{1920, 1080, 1920, 0}, e.fps);
  // The whole list is compared because order carries meaning: FFmpeg applies options to the next
  // file named, so those of the grab must stand before "-i" and those of the encoder after it.
  // "-n" makes FFmpeg refuse to overwrite an existing file. The gop of 10 is two seconds at 5 fps.
  EXPECT_EQ(capture_args(input, e, "/tmp/korvelle-42-%03d.mkv", 3600),
            (std::vector<std::string>{
                "-hide_banner", "-loglevel", "error", "-n", "-f", "x11grab", "-draw_mouse", "1", "-framerate", "5",
                "-video_size", "1920x1080", "-i", ":7+1920,0", "-vf",
                "fps=5.000000,scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,"
                "setsar=1",
                "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-pix_fmt", "yuv420p", "-g", "10",
                "-keyint_min", "10", "-bf", "3", "-an", "-f", "segment", "-segment_time", "3600", "-reset_timestamps",
                "1", "-segment_format", "matroska", "-segment_format_options", "flush_packets=1:cluster_time_limit=2000",
                "/tmp/korvelle-42-%03d.mkv"}));
}

TEST(CaptureArgs, X11GrabRateIsAWholeRateAtLeastTheFps) {
  // Element 5 is the value after "-framerate"; a change in the order of the input arguments has to
  // be followed here. Rates are rounded up, 1.25 to 2, so the grab does not deliver fewer frames
  // than the fps filter is asked for.
  auto rate_of = [](double fps) { return x11grab_input_args(":1", std::nullopt, fps)[5]; };
  EXPECT_EQ(rate_of(1.0 / 600), "1");
  EXPECT_EQ(rate_of(1.25), "2");
  EXPECT_EQ(rate_of(30), "30");
  // Without a known monitor the whole X screen is grabbed.
  EXPECT_EQ(x11grab_input_args(":1", std::nullopt, 5),
            (std::vector<std::string>{"-f", "x11grab", "-draw_mouse", "1", "-framerate", "5", "-i", ":1"}));
}

// --- Primary monitor from xrandr ---------------------------------------------------------------

struct XrandrCase {
  const char* name;
  const char* output;
  // Empty when no line gives a usable size.
  std::optional<MonitorGeometry> monitor;
};

class XrandrParser : public ::testing::TestWithParam<XrandrCase> {};

TEST_P(XrandrParser, FindsThePrimaryMonitor) { EXPECT_EQ(parse_xrandr_monitor(GetParam().output), GetParam().monitor); }

// The order of preference is a primary monitor, then the first other one with a geometry, then the
// current size from the "Screen" line at offset 0,0, then nothing. A connected output without a
// geometry is passed over, as DP-2 is. The width 4294967296 is 2 to the power of 32 and would
// become 0 in 32 bits, so that line is dropped and the next monitor is taken. In "+-1920" the plus
// separates and the minus belongs to the number.
INSTANTIATE_TEST_SUITE_P(
    Outputs, XrandrParser,
    ::testing::Values(
        XrandrCase{"PrimarySecond",
                   "Screen 0: minimum 320 x 200, current 4480 x 1440, maximum 16384 x 16384\n"
                   "HDMI-1 connected 2560x1440+0+0 (normal left inverted right x axis y axis) 597mm x 336mm\n"
                   "   2560x1440     59.95*+\n"
                   "eDP-1 connected primary 1920x1080+2560+360 (normal left inverted right x axis y axis) 344mm x 194mm\n"
                   "   1920x1080     60.00*+  59.97\n"
                   "DP-1 disconnected (normal left inverted right x axis y axis)\n",
                   MonitorGeometry{1920, 1080, 2560, 360}},
        XrandrCase{"NoPrimaryTakesFirstActive",
                   "Screen 0: minimum 320 x 200, current 3840 x 1080, maximum 16384 x 16384\n"
                   "DP-2 connected (normal left inverted right x axis y axis)\n"
                   "   1920x1080     60.00 +\n"
                   "DP-3 connected 1920x1080+1920+0 (normal left inverted right x axis y axis) 0mm x 0mm\n",
                   MonitorGeometry{1920, 1080, 1920, 0}},
        XrandrCase{"Xvfb",
                   "Screen 0: minimum 1 x 1, current 1280 x 720, maximum 1280 x 720\n"
                   "screen connected 1280x720+0+0 0mm x 0mm\n"
                   "   1280x720       0.00* \n",
                   MonitorGeometry{1280, 720, 0, 0}},
        XrandrCase{"OnlyTheScreenLine", "Screen 0: minimum 8 x 8, current 1024 x 768, maximum 32767 x 32767\n",
                   MonitorGeometry{1024, 768, 0, 0}},
        XrandrCase{"Nothing", "", std::nullopt},
        // Numbers that do not fit, or sizes X cannot have, make that line unusable, not
        // the whole listing.
        XrandrCase{"ScreenSizeBeyondAnyNumber", "Screen 0: minimum 8 x 8, current 99999999999999999999 x 768\n",
                   std::nullopt},
        XrandrCase{"OffsetBeyondInt32FallsBackToTheScreen",
                   "Screen 0: minimum 8 x 8, current 1024 x 768, maximum 32767 x 32767\n"
                   "X connected primary 1024x768+0+99999999999999999999999999999 0mm x 0mm\n",
                   MonitorGeometry{1024, 768, 0, 0}},
        XrandrCase{"WidthThatWrapsToZeroIsSkipped",
                   "A connected primary 4294967296x1080+0+0 0mm x 0mm\n"
                   "B connected 1920x1080+1920+0 0mm x 0mm\n",
                   MonitorGeometry{1920, 1080, 1920, 0}},
        XrandrCase{"ZeroSize", "A connected primary 0x0+0+0 0mm x 0mm\n", std::nullopt},
        XrandrCase{"NegativeOffsets", "A connected primary 1920x1080+-1920+-1080 0mm x 0mm\n",
                   MonitorGeometry{1920, 1080, -1920, -1080}}),
    [](const auto& info) { return info.param.name; });

TEST(XrandrParserInput, OverlongLinesAreNotSearched) {
  // The pattern matcher recurses per character: a line this long would exhaust the stack.
  const std::string listing = "Screen 0: minimum 8 x 8, current 1024 x 768, maximum 32767 x 32767\n"
                              "X connected primary " + std::string(200000, '1') + "x1+0+0\n";
  // Skipping the long line must not lose the listing: the answer comes from the short line before
  // it.
  EXPECT_EQ(parse_xrandr_monitor(listing), (MonitorGeometry{1024, 768, 0, 0}));
}

// --- Segment names and locating FFmpeg -------------------------------------------------------

TEST(SegmentPaths, IndexIsPaddedToThreeDigits) {
  TempDir tmp;
  ScopedEnv dir("TMPDIR", tmp.path().c_str());
  // The chosen folder is remembered for the whole process. Without this call a folder from an
  // earlier test, under another TMPDIR, could still be in use.
  release_recordings_folder();
  EXPECT_EQ(segment_mkv_path(42, 7).filename(), "korvelle-42-007.mkv");
  // Three digits are a minimum, not a width to cut to: index 1000 keeps its four.
  EXPECT_EQ(segment_mkv_path(42, 1000).filename(), "korvelle-42-1000.mkv");
  EXPECT_EQ(segment_mp4_path(42, 0).filename(), "korvelle-42-000.mp4");
  // Two levels up is TMPDIR, with the private folder in between. No call prepared that folder
  // first, so asking for a path is enough to settle on one.
  EXPECT_EQ(segment_mkv_path(1, 0).parent_path().parent_path(), tmp.path());
  release_recordings_folder();
}

TEST(SegmentPaths, OutputPatternKeepsPercentSignsOfTheFolderLiteral) {
  TempDir tmp;
  struct Case {
    std::string folder, pattern_folder;
  };
  // FFmpeg expands the output name as a pattern, so a percent sign in the folder has to be
  // doubled. Left alone, the "%03d" in the third folder's name would be taken for the segment
  // number.
  for (const auto& c : {Case{"plain", "plain"}, Case{"100%", "100%%"}, Case{"a%03db%%", "a%%03db%%%%"}}) {
    fs::create_directories(tmp / c.folder);
    ScopedEnv dir("TMPDIR", (tmp / c.folder).c_str());
    release_recordings_folder();
    const auto folder = prepare_recordings_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->parent_path(), tmp / c.folder);
    EXPECT_EQ(segment_output_pattern(42),
              (tmp.path() / c.pattern_folder / folder->filename() / "korvelle-42-%03d.mkv").string());
    // This path is used as a plain file name, so here the percent signs stay single.
    EXPECT_EQ(segment_mkv_path(42, 0), *folder / "korvelle-42-000.mkv");
  }
  release_recordings_folder();
}

TEST(RecordingsFolder, PrivateFreshAndNeverOneMadeByAnother) {
  TempDir tmp;
  ScopedEnv dir("TMPDIR", tmp.path().c_str());
  release_recordings_folder();
  const auto first = prepare_recordings_folder();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->parent_path(), tmp.path());
  EXPECT_TRUE(first->filename().string().starts_with("korvelle-recordings-")) << *first;
  EXPECT_TRUE(is_private_folder(*first));
  EXPECT_EQ(fs::status(*first).permissions(), fs::perms::owner_all);
  // A second call returns the same folder, so the segments of one run stay together.
  EXPECT_EQ(prepare_recordings_folder().value(), *first) << "kept while it stays private";

  // What now stands under the folder's name is not used: a folder others may enter,
  // or a link to a folder of someone's choosing (after a cleaner removed the original).
  ::chmod(first->c_str(), 0755);
  // The changed mode alone is enough to give the folder up; it is not repaired and used again.
  const auto second = prepare_recordings_folder();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(is_private_folder(*second));
  // Removes the empty folder to free its name for the link.
  fs::remove(*second);
  fs::create_directory(tmp / "planted");
  ::chmod((tmp / "planted").c_str(), 0700);
  // The target is owned by the same user and has mode 0700, so a check that followed the link
  // would accept it. The link itself has to be looked at.
  fs::create_directory_symlink(tmp / "planted", *second);
  EXPECT_FALSE(is_private_folder(*second));
  const auto third = prepare_recordings_folder();
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *second);
  // Segment paths move along with the new folder, so a caller must not keep a path's parent across
  // such a change.
  EXPECT_EQ(segment_mkv_path(1, 0).parent_path(), *third);
  EXPECT_TRUE(fs::is_empty(tmp / "planted"));

  // The quit removes the folder only when nothing is left in it.
  touch(*third / "korvelle-1-000.mkv", "left over");
  release_recordings_folder();
  EXPECT_TRUE(fs::exists(*third / "korvelle-1-000.mkv"));
  const auto fourth = prepare_recordings_folder();
  ASSERT_TRUE(fourth);
  // The folder with the leftover file stays on disk but is forgotten all the same, so the next
  // recording starts in a new one.
  EXPECT_NE(*fourth, *third);
  release_recordings_folder();
  EXPECT_FALSE(fs::exists(*fourth));
}

// Candidates are created from the weakest to the strongest and the earlier ones stay in place, so
// every step shows that the new file wins over those before it. The final order is the sidecar
// name, "ffmpeg" and "ffmpeg.exe" next to the executable, then "Resources" beside that folder,
// then PATH.
TEST(ResolveFfmpeg, CandidatesInOrder) {
  TempDir dir;
  const auto exe_dir = dir / "app/bin";
  const auto tool = dir / "tools/my ffmpeg";
  touch(tool);
  fs::create_directories(exe_dir);
  fs::create_directories(dir / "empty");
  const std::string missing = kMissingComponentText;
  const std::string not_file = "KORVELLE_FFMPEG is set but not a file: ";

  // The variable is the only candidate when set, blanks around it removed.
  EXPECT_EQ(resolve_ffmpeg_from("  " + tool.string() + "\n", exe_dir, "/usr/bin").value(), tool);
  // The path exists but is a folder, which is not accepted, and the search does not go on to PATH.
  EXPECT_EQ(resolve_ffmpeg_from((dir / "empty").string(), exe_dir, "/usr/bin").error(),
            not_file + (dir / "empty").string());
  // A value of blanks still counts as set: it ends in the error instead of falling back to the
  // other candidates.
  EXPECT_EQ(resolve_ffmpeg_from("   ", exe_dir, "/usr/bin").error(), not_file);
  EXPECT_EQ(resolve_ffmpeg_from("", std::nullopt, "/usr/bin").error(), not_file);

  // Unset: next to the executable, the bundle's resources, then PATH.
  EXPECT_EQ(resolve_ffmpeg_from(std::nullopt, exe_dir, "").error(), missing);
  const auto path_dir = dir / "path";
  touch(path_dir / "ffmpeg");
  // The entries without an ffmpeg come first, so the search has to pass over them to reach the
  // last one.
  const auto path_list = "relative:" + (dir / "empty").string() + ":" + path_dir.string();
  EXPECT_EQ(resolve_ffmpeg_from(std::nullopt, exe_dir, path_list).value(), path_dir / "ffmpeg");
  EXPECT_EQ(resolve_ffmpeg_from(std::nullopt, std::nullopt, path_list).value(), path_dir / "ffmpeg");
  touch(dir / "app/Resources/ffmpeg");
  EXPECT_EQ(resolve_ffmpeg_from(std::nullopt, exe_dir, path_list).value(), dir / "app/Resources/ffmpeg");
  touch(exe_dir / "ffmpeg.exe");
  EXPECT_EQ(resolve_ffmpeg_from(std::nullopt, exe_dir, path_list).value(), exe_dir / "ffmpeg.exe");
  touch(exe_dir / "ffmpeg");
  EXPECT_EQ(resolve_ffmpeg_from(std::nullopt, exe_dir, path_list).value(), exe_dir / "ffmpeg");
  touch(exe_dir / sidecar_name());
  EXPECT_EQ(resolve_ffmpeg_from(std::nullopt, exe_dir, path_list).value(), exe_dir / sidecar_name());
  EXPECT_EQ(sidecar_name(), std::string("ffmpeg-") + kTargetTriple);
}

TEST(ResolveFfmpeg, ReadsTheEnvironment) {
  TempDir dir;
  {
    ScopedEnv env("KORVELLE_FFMPEG", (dir / "nothing-here").c_str());
    EXPECT_EQ(resolve_ffmpeg().error(), "KORVELLE_FFMPEG is set but not a file: " + (dir / "nothing-here").string());
  }
  // A null value removes the variable, which opens the way to the other candidates. The
  // expectation below needs an ffmpeg installed in /usr/bin.
  ScopedEnv env("KORVELLE_FFMPEG", nullptr);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(resolve_ffmpeg().value(), "/usr/bin/ffmpeg");  // Debian's, found on PATH
}

// --- Processes ------------------------------------------------------------------------------------

TEST(ExitStatusText, NamesCodeSignalAndCore) {
  // A wait status holds the exit code in its second byte, so 1 << 8 is exit code 1. The low seven
  // bits are the signal, and 0x80 marks a core dump.
  EXPECT_EQ(ExitStatus::from_wait_status(1 << 8).to_string(), "exit status: 1");
  EXPECT_EQ(ExitStatus::from_wait_status(SIGKILL).to_string(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(ExitStatus::from_wait_status(SIGSEGV | 0x80).to_string(), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_TRUE(ExitStatus::from_wait_status(0).success());
}

TEST(Process, SpawnFailureGivesTheSystemText) {
  // A program that cannot be started is an error of spawn itself, not a child that ends with some
  // exit status.
  auto child = ChildProcess::spawn("/nonexistent/ffmpeg", {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

TEST(Process, ChildGetsOnlyTheEnvironmentItNeeds) {
  // Both variables are set in the test process, and `env` prints what reaches a child: the locale
  // and PATH are passed on, a variable the child has no need for is not.
  ScopedEnv token("KORVELLE_TEST_TOKEN", "not-for-children");
  ScopedEnv language("LC_TIME", "C.UTF-8");
  auto out = run_to_end("/usr/bin/env", {});
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error());
  EXPECT_EQ(out->stdout_bytes.find("KORVELLE_TEST_TOKEN"), std::string::npos);
  EXPECT_NE(out->stdout_bytes.find("LC_TIME=C.UTF-8\n"), std::string::npos) << out->stdout_bytes;
  EXPECT_NE(out->stdout_bytes.find("PATH="), std::string::npos);
}

TEST(Process, RunToEndCollectsBothStreams) {
  // A non-zero exit is still a result, not an error: the call succeeds and the code is found in
  // the status.
  auto out = run_to_end("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "out");
  EXPECT_EQ(out->stderr_bytes, "err");
  EXPECT_EQ(out->status.to_string(), "exit status: 3");
}

// A time limit ends a run whose outputs stay open: a hung program, or one whose child
// still holds them after it ended. Neither waits for the 30 s sleep.
TEST(Process, RunToEndGivesUpAtItsTimeLimit) {
  // In the first script the shell itself hangs. In the second it ends at once, but the sleep in
  // the background has inherited both outputs, so they do not reach end of file. Waiting for the
  // exit alone would not cover that.
  for (const char* script : {"sleep 30", "sleep 30 & printf started; exit 0"}) {
    const auto began = std::chrono::steady_clock::now();
    auto out = run_to_end("/bin/sh", {"-c", script}, {}, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(out) << script;
    // The error names the program without its folder and gives the 300 ms limit in seconds.
    EXPECT_EQ(out.error(), "sh did not finish within 0.3 s") << script;
    EXPECT_LT(took, std::chrono::seconds(10)) << script;
  }
  // A program that ends in time is not affected by its limit.
  auto out = run_to_end("/bin/sh", {"-c", "printf done"}, {}, std::chrono::milliseconds(10000));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_bytes, "done");
  EXPECT_TRUE(out->status.success());
}

// The test process keeps SIGPIPE's default action: a quit command written to a child
// that is gone must not end it.
TEST(StopRecordingChild, AlreadyExitedChildStopsAtOnce) {
  SpawnOptions options;
  // The quit command travels through this pipe, so a child to be stopped has to be started with
  // it.
  options.pipe_stdin = true;
  auto child = ChildProcess::spawn("/bin/true", {}, options);
  ASSERT_TRUE(child) << child.error();
  // The child must be gone before the write below. Otherwise the text could still fit into the
  // pipe and no error would appear.
  ASSERT_TRUE(wait_with_timeout(*child, 5000));
  ActiveRecording rec{1, std::move(*child), nullptr};
  // The broken pipe has to come back as text; with the signal's default action a plain write would
  // end the whole test program here.
  EXPECT_EQ(write_all(rec.child.stdin_pipe().get(), "q\n"), "Broken pipe (os error 32)");
  EXPECT_TRUE(stop_recording_child(rec));
  // The stop closes the pipe, which is how a repeated stop knows that there is nothing more to
  // send.
  EXPECT_FALSE(rec.child.stdin_pipe());
  // A second stop goes straight to waiting.
  EXPECT_TRUE(stop_recording_child(rec));
}

TEST(StopRecordingChild, ChildIgnoringQuitIsKilled) {
  SpawnOptions options;
  options.pipe_stdin = true;
  // `sleep` does not read its input, so the quit command stays in the pipe and the child has to be
  // ended by force.
  auto child = ChildProcess::spawn("/bin/sleep", {"30"}, options);
  ASSERT_TRUE(child) << child.error();
  ActiveRecording rec{1, std::move(*child), nullptr};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_recording_child(rec));
  const auto took = std::chrono::steady_clock::now() - started;
  // The stop has already collected the child, so the status must have been kept for this later
  // question.
  EXPECT_EQ(rec.child.try_wait().value()->to_string(), "signal: 9 (SIGKILL)");
  // The time is printed for information and not checked.
  std::printf("stop of a child ignoring \"q\": %.2f s\n", std::chrono::duration<double>(took).count());
}

TEST(StopRecordingChild, ChildHonouringQuitEndsNormally) {
  SpawnOptions options;
  options.pipe_stdin = true;
  // Exit code 0 needs a complete line that reads exactly "q"; other text ends in 9. The status
  // therefore shows what was sent, not just that the child ended.
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "read -r cmd; [ \"$cmd\" = q ] && exit 0; exit 9"}, options);
  ASSERT_TRUE(child) << child.error();
  ActiveRecording rec{1, std::move(*child), nullptr};
  EXPECT_TRUE(stop_recording_child(rec));
  EXPECT_EQ(rec.child.try_wait().value()->to_string(), "exit status: 0");
}

TEST(StderrTail, KeepsTheLastBytesAsValidText) {
  SpawnOptions options;
  options.pipe_stderr = true;
  auto child = ChildProcess::spawn(kFixtures / "stderr_10000.sh", {}, options);
  ASSERT_TRUE(child) << child.error();
  // Shared ownership, because the thread that drains the pipe writes to it while the test reads.
  auto tail = std::make_shared<StderrTail>();
  attach_stderr_tail(std::move(child->stderr_pipe()), tail);
  // The end of the child does not mean that its output has been read: the last bytes may still be
  // in the pipe. Hence the polling below.
  ASSERT_TRUE(child->wait());
  // The drain ends at end of file, after the last chunk.
  std::string text;
  for (int i = 0; i < 500; ++i) {
    {
      // Copied under the lock because the drain may be changing the same string.
      std::lock_guard lock(tail->mutex);
      text = tail->text;
    }
    if (text.ends_with("END")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 10000 bytes: the cut at 4096 falls inside an "é" and moves to the next character.
  EXPECT_EQ(text.size(), 4095u);
  // A cut in the middle of a two-byte character would leave its second byte at the front, which is
  // not valid UTF-8. Dropping that byte gives 4095 instead of 4096.
  EXPECT_TRUE(upload::is_valid_utf8(text));
  EXPECT_TRUE(text.starts_with("é"));
  EXPECT_TRUE(text.ends_with("ééEND"));
}

TEST(StderrTail, InvalidBytesBecomeReplacementCharacters) {
  std::string tail;
  // The literal is split because a hex escape takes in the hex digits that follow, and "b" is one.
  append_stderr_tail(tail, "a\xff" "b");
  EXPECT_EQ(tail, "a\xEF\xBF\xBD" "b");
  append_stderr_tail(tail, std::string(5000, 'z'));
  // The limit holds for old and new text together: 5000 new bytes push out what was there and are
  // themselves cut to the last 4096.
  EXPECT_EQ(tail, std::string(4096, 'z'));
}

// --- Remux ----------------------------------------------------------------------------------------

TEST(Remux, StrictThenTolerant) {
  TempDir dir;
  const auto script = kFixtures / "remux_tolerant_only.sh";
  touch(dir / "good.mkv", "video");
  touch(dir / "broken.mkv", "video");
  EXPECT_TRUE(remux_to_mp4(script, dir / "good.mkv", dir / "good.mp4"));
  EXPECT_TRUE(fs::exists(dir / "good.mp4"));
  // When both attempts fail, the message is that of the second one.
  EXPECT_EQ(remux_to_mp4(script, dir / "broken.mkv", dir / "broken.mp4").error(),
            "MP4 remux failed: tolerant attempt failed");
  // A program that cannot be started gives a different text from one that ran and failed.
  EXPECT_EQ(remux_copy(dir / "no-such-ffmpeg", dir / "good.mkv", dir / "x.mp4", false).error(),
            "Unable to remux recording: No such file or directory (os error 2)");
  // The byte 0xff cannot occur in valid UTF-8. Such a path is refused with a message that tells
  // which of the two was wrong.
  EXPECT_EQ(remux_to_mp4(script, dir / "bad\xff.mkv", dir / "x.mp4").error(), "Invalid mkv path");
  EXPECT_EQ(remux_to_mp4(script, dir / "good.mkv", dir / "bad\xff.mp4").error(), "Invalid mp4 path");
}

// A recording made by the real FFmpeg in the recordings folder, remuxed over a link
// someone planted where the MP4 goes, then queued by the page's command.
TEST(Remux, WritesAFreshOwnerOnlyFileThroughNoPlantedLink) {
  const char* path_list = std::getenv("PATH");
  const auto ffmpeg = find_in_path("ffmpeg", path_list ? path_list : "/usr/bin");
  ASSERT_TRUE(ffmpeg) << "ffmpeg is not installed";
  TempDir tmp;
  ScopedEnv dir("TMPDIR", tmp.path().c_str());
  release_recordings_folder();
  // With this mask a new file would normally get mode 0644. The owner-only mode expected below
  // must therefore come from the remux and not from the surroundings.
  const mode_t old_mask = ::umask(022);

  const auto mkv = segment_mkv_path(5, 0), mp4 = segment_mp4_path(5, 0);
  // FFmpeg's own test picture serves as the input, so no display is needed; two seconds at 5 fps
  // give ten frames.
  auto made = run_to_end(*ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=5", "-t", "2", "-c:v", "libx264", "-f", "matroska",
                                   mkv.string()});
  ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error());
  const fs::path victim = tmp / "notes.txt";
  touch(victim, "the user's own notes");
  ::chmod(victim.c_str(), 0644);
  // The link stands exactly where the MP4 will be written. Opening that name for writing would
  // follow it and overwrite the notes.
  fs::create_symlink(victim, mp4);

  ASSERT_TRUE(remux_to_mp4(*ffmpeg, mkv, mp4));
  std::ifstream notes(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "the user's own notes");
  EXPECT_FALSE(fs::is_symlink(mp4));
  // Asks about the entry itself instead of what a link would lead to.
  EXPECT_EQ(fs::symlink_status(mp4).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A size check as well, since an empty file with the right mode would pass the checks above.
  EXPECT_GT(fs::file_size(mp4), 1024u);
  // umask returns the previous mask, so this line restores the old one and also shows that the
  // remux left 022 in force.
  EXPECT_EQ(::umask(old_mask), 022u);

  // The remuxed recording is Korvelle's own: the page may queue it.
  TempDir data;
  auto app = std::make_shared<korvelle::testing::FakeApp>();
  app->state().manage(std::make_shared<AppUploadState>(AppUploadState{
      upload::UploadWorker::without_thread(), data.path(), std::make_shared<upload::ApiSession>()}));
  CommandOutcome queued;
  // The outcome arrives through the callback. The fake queues posted tasks and nobody runs them
  // here, so the command has to answer before the call returns.
  ASSERT_TRUE(dispatch_command(app, "enqueue_upload_job",
                               nlohmann::json{{"path", mp4.string()}, {"durationSeconds", 2},
                                              {"startedAt", "2026-12-15T09:00:00"}, {"endedAt", "2026-12-15T09:00:02"}}
                                   .dump(),
                               [&](CommandOutcome o) { queued = std::move(o); }));
  ASSERT_TRUE(queued.ok) << queued.error();
  const fs::path moved = queued.value["localPath"].get<std::string>();
  // Queuing moves the file rather than copying it, and the owner-only mode has to survive the
  // move.
  EXPECT_FALSE(fs::exists(mp4));
  EXPECT_EQ(fs::status(moved).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  release_recordings_folder();
}

// --- Capture start-up with a stand-in FFmpeg ---------------------------------------------------

TEST(StartRecording, FfmpegExitingAtOnceGivesItsStatusAndOutput) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  ScopedEnv ffmpeg("KORVELLE_FFMPEG", (kFixtures / "exit_at_once.sh").c_str());
  ScopedEnv display("DISPLAY", ":424242");  // no such display: xrandr fails, the stand-in runs anyway
  // Unset together with the session type, so that the test also reaches FFmpeg when it is run from
  // a Wayland desktop.
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv session("XDG_SESSION_TYPE", nullptr);
  auto started = start_recording({});
  ASSERT_FALSE(started);
  // The message joins the exit status with what the program wrote to its error output, so the
  // reason for the failure is not lost.
  EXPECT_EQ(started.error(), "FFmpeg exited immediately (exit status: 1). stand-in: cannot open the capture input");
}

// An xrandr that never answers (a hung X server) holds up the start by its time limit
// only; the whole X screen is captured then.
TEST(StartRecording, AHungXrandrDoesNotHoldUpTheStart) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directory(bin);
  {
    // The inner block closes the script before it is run, since a file open for writing cannot be
    // executed. `exec` replaces the shell with the sleep, so ending that one process leaves
    // nothing behind.
    std::ofstream script(bin / "xrandr");
    script << "#!/bin/sh\nexec sleep 60\n";
  }
  fs::permissions(bin / "xrandr", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The folder goes in front of the existing PATH, so this xrandr is found before an installed one
  // while `sleep` stays reachable.
  ScopedEnv search("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  ScopedEnv ffmpeg("KORVELLE_FFMPEG", (kFixtures / "exit_at_once.sh").c_str());
  ScopedEnv display("DISPLAY", ":424242");
  ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv session("XDG_SESSION_TYPE", nullptr);
  const auto began = std::chrono::steady_clock::now();
  auto started = start_recording({});
  // Half of the script's 60 seconds: staying below it means that the time limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  ASSERT_FALSE(started);
  // The same text as when xrandr fails at once, so the start went on to FFmpeg without a monitor.
  EXPECT_EQ(started.error(), "FFmpeg exited immediately (exit status: 1). stand-in: cannot open the capture input");
}

TEST(StartRecording, NeedsAnX11Display) {
  ScopedEnv ffmpeg("KORVELLE_FFMPEG", (kFixtures / "exit_at_once.sh").c_str());
  {
    ScopedEnv display("DISPLAY", nullptr);
    EXPECT_EQ(start_recording({}).error(), "Screen recording needs an X11 display, but DISPLAY is not set.");
  }
  ScopedEnv display("DISPLAY", ":424242");
  // DISPLAY is set as well, as it is in a Wayland session that also offers X11 to programs. The
  // session type has to win then.
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  EXPECT_EQ(start_recording({}).error(), "Screen recording needs an X11 session; a Wayland session cannot be recorded.");
  // The Wayland setting is still in force, yet the error is about FFmpeg: the program is looked up
  // before the session is judged.
  ScopedEnv missing("KORVELLE_FFMPEG", "/no/such/ffmpeg");
  EXPECT_EQ(start_recording({}).error(), "KORVELLE_FFMPEG is set but not a file: /no/such/ffmpeg");
}

// Three calls in a row can fall within the same millisecond, where the clock alone would give
// equal numbers. The ids must still rise strictly, because they name the segment files.
TEST(CaptureId, UniqueEvenWithinOneMillisecond) {
  auto a = next_capture_id();
  auto b = next_capture_id();
  auto c = next_capture_id();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}
