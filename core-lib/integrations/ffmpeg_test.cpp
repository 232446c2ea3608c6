#include "core-lib/integrations/ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <thread>

#include "core-lib/integrations/testing/media_fixtures.h"
#include "core-lib/utils/paths.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "platform/known_folders.h"
#include "platform/process_watch.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::integrations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A one-second tone made by the real ffmpeg, with the given extra arguments.
fs::path make_audio(const fs::path& out, std::vector<std::string> extra) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=d=1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(out.string());
  EXPECT_EQ(run_ffmpeg(args), 0) << "ffmpeg could not make " << out;
  return out;
}

fs::path write_script(const testing::TempDir& dir, std::string_view name, std::string_view body) {
  fs::path p = dir.write(name, fmt::format("#!/bin/sh\n{}\n", body));
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class FfmpegRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_ffmpeg()) GTEST_SKIP() << "ffmpeg is not on PATH";
  }
  testing::TempDir dir_;
};

TEST_F(FfmpegRuns, reads_the_creation_time_that_ffmpeg_reports) {
  auto tagged = make_audio(dir_ / "tagged.m4a", {"-metadata", "creation_time=2024-05-01T10:00:00Z"});
  EXPECT_EQ(probe_creation_time(tagged), "2024-05-01T10:00:00.000000Z");

  auto untagged = make_audio(dir_ / "untagged.m4a", {});
  EXPECT_EQ(probe_creation_time(untagged), std::nullopt);
  EXPECT_EQ(probe_creation_time(dir_.write("notes.txt", "not media")), std::nullopt);
  EXPECT_EQ(probe_creation_time(dir_ / "missing.m4a"), std::nullopt);
}

TEST_F(FfmpegRuns, gives_nothing_when_ffmpeg_cannot_be_found) {
  auto tagged = make_audio(dir_ / "tagged.m4a", {"-metadata", "creation_time=2024-05-01T10:00:00Z"});
  platform::testing::ScopedEnv env;
  env.set("PATH", dir_.mkdir("empty-bin").string());
  EXPECT_EQ(find_ffmpeg(), std::nullopt);
  EXPECT_EQ(probe_creation_time(tagged), std::nullopt);
  EXPECT_EQ(probe_duration_secs(tagged), std::nullopt);
  EXPECT_EQ(probe_has_audio_stream(tagged), std::nullopt);

  testing::LogCapture logs;
  auto converted = convert_to_16k_mono_wav(tagged, dir_ / "out.wav");
  ASSERT_FALSE(converted);
  auto folder = platform::current_executable()->parent_path();
  std::string expected = fmt::format("Bundled ffmpeg not found beside the executable in {}", folder.string());
  EXPECT_EQ(converted.error().display(), expected);
  EXPECT_TRUE(logs.has(spdlog::level::err, expected));
  EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
  auto frame = extract_video_frame(tagged, dir_ / "frame.jpg");
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display(), expected);
}

// The layout of a canonical 44-byte PCM WAV header, enough to tell what ffmpeg wrote.
struct WavFormat {
  int format = 0, channels = 0, sample_rate = 0, bits = 0;
};
std::optional<WavFormat> read_wav_format(const fs::path& p) {
  std::string bytes = testing::read_file(p);
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  // Find the "fmt " chunk (ffmpeg may put a LIST chunk first).
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    auto u32 = [&](std::size_t i) {
      return std::uint32_t(std::uint8_t(bytes[i])) | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
             std::uint32_t(std::uint8_t(bytes[i + 2])) << 16 |
             std::uint32_t(std::uint8_t(bytes[i + 3])) << 24;
    };
    auto u16 = [&](std::size_t i) {
      return int(std::uint8_t(bytes[i])) | int(std::uint8_t(bytes[i + 1])) << 8;
    };
    std::uint32_t size = u32(at + 4);
    if (bytes.compare(at, 4, "fmt ") == 0 && at + 24 <= bytes.size())
      return WavFormat{u16(at + 8), u16(at + 10), int(u32(at + 12)), u16(at + 22)};
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

TEST_F(FfmpegRuns, converts_sound_and_video_sound_to_16k_mono_pcm_wav) {
  auto stereo = make_audio(dir_ / "tone.wav", {"-ac", "2", "-ar", "44100"});
  fs::path video = dir_ / "clip.mp4";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-f", "lavfi", "-i", "sine=d=1",
                        "-shortest", video.string()}),
            0);
  for (const auto& input : {stereo, video}) {
    SCOPED_TRACE(input.string());
    fs::path out = dir_ / (input.stem().string() + "-16k.wav");
    // An output that is there already is overwritten.
    dir_.write(out.filename().string(), "old");
    auto converted = convert_to_16k_mono_wav(input, out);
    ASSERT_TRUE(converted) << converted.error().display();
    auto format = read_wav_format(out);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->format, 1);  // PCM
    EXPECT_EQ(format->channels, 1);
    EXPECT_EQ(format->sample_rate, 16000);
    EXPECT_EQ(format->bits, 16);
    EXPECT_EQ(probe_has_audio_stream(input), true);
  }
  auto seconds = probe_duration_secs(stereo);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 1.0, 0.05);
}

TEST_F(FfmpegRuns, tells_a_video_without_sound_and_an_unreadable_file_apart) {
  fs::path silent = dir_ / "silent.mp4";
  ASSERT_EQ(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", silent.string()}), 0);
  EXPECT_EQ(probe_has_audio_stream(silent), false);
  auto converted = convert_to_16k_mono_wav(silent, dir_ / "silent.wav");
  ASSERT_FALSE(converted);
  EXPECT_TRUE(converted.error().display().starts_with("ffmpeg audio extraction failed: "))
      << converted.error().display();

  fs::path junk = dir_.write("junk.mov", "this is not a video");
  EXPECT_EQ(probe_has_audio_stream(junk), std::nullopt);
  EXPECT_EQ(probe_duration_secs(junk), std::nullopt);
  converted = convert_to_16k_mono_wav(junk, dir_ / "junk.wav");
  ASSERT_FALSE(converted);
  // ffmpeg's whole account of the failure follows the prefix.
  std::string text = converted.error().display();
  EXPECT_TRUE(text.starts_with("ffmpeg audio extraction failed: ")) << text;
  EXPECT_NE(text.find("junk.mov"), std::string::npos) << text;

  // The first frame of a video, as a picture.
  auto frame = extract_video_frame(silent, dir_ / "frame.jpg");
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_GT(fs::file_size(dir_ / "frame.jpg"), 0u);
  frame = extract_video_frame(junk, dir_ / "junk.jpg");
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().display().starts_with("ffmpeg frame extraction failed: "));
}

// A stand-in ffmpeg first on PATH shows the exact arguments, the empty standard input,
// and how failures and hangs are reported.
class FfmpegStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.mkdir("bin");
    env_.set("PATH", bin_.string());
    if (utils::find_executable_beside_daemon("ffmpeg"))
      GTEST_SKIP() << "an ffmpeg lies beside the test binary";
  }
  void script(std::string_view body) {
    fs::path p = bin_ / "ffmpeg";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  testing::TempDir dir_;
  fs::path bin_;
  platform::testing::ScopedEnv env_;
};

TEST_F(FfmpegStandIn, hands_ffmpeg_exactly_its_arguments_and_no_input) {
  fs::path seen = dir_ / "seen.txt";
  script(fmt::format("printf '%s|' \"$@\" > '{0}'\n/bin/cat >> '{0}'", seen.string()));
  fs::path in = dir_.write("in put.mov", "");
  auto converted = convert_to_16k_mono_wav(in, dir_ / "out.wav");
  ASSERT_TRUE(converted) << converted.error().display();
  EXPECT_EQ(testing::read_file(seen), fmt::format("-i|{}|-ar|16000|-ac|1|-c:a|pcm_s16le|-y|{}|", in.string(),
                                                  (dir_ / "out.wav").string()));

  auto frame = extract_video_frame(in, dir_ / "f.jpg");
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_EQ(testing::read_file(seen),
            fmt::format("-i|{}|-vframes|1|-q:v|2|-y|{}|", in.string(), (dir_ / "f.jpg").string()));

  EXPECT_EQ(probe_duration_secs(in), std::nullopt);
  EXPECT_EQ(testing::read_file(seen), fmt::format("-i|{}|-hide_banner|", in.string()));

  // Relative paths reach ffmpeg as absolute ones.
  auto cwd = fs::current_path();
  fs::current_path(dir_.path());
  converted = convert_to_16k_mono_wav("in put.mov", "-");
  fs::current_path(cwd);
  ASSERT_TRUE(converted);
  EXPECT_EQ(testing::read_file(seen),
            fmt::format("-i|{}|-ar|16000|-ac|1|-c:a|pcm_s16le|-y|{}|", in.string(), (dir_ / "-").string()));
}

TEST_F(FfmpegStandIn, reports_failures_refusals_and_hangs) {
  fs::path ran = dir_ / "ran.txt";
  script(fmt::format("echo ran > '{}'\necho 'line one' >&2\necho 'line two' >&2\nexit 3", ran.string()));
  auto converted = convert_to_16k_mono_wav(dir_ / "a.mov", dir_ / "a.wav");
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().display(), "ffmpeg audio extraction failed: line one\nline two\n");
  auto frame = extract_video_frame(dir_ / "a.mov", dir_ / "a.jpg");
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display(), "ffmpeg frame extraction failed: line one\nline two\n");

  fs::remove(ran);
  converted = convert_to_16k_mono_wav(dir_ / "bad-\xff.mov", dir_ / "a.wav");
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().display(), "Invalid video path");
  converted = convert_to_16k_mono_wav(dir_ / "a.mov", dir_ / "bad-\xff.wav");
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().display(), "Invalid output path");
  frame = extract_video_frame(dir_ / "bad-\xff.mov", dir_ / "a.jpg");
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().display(), "Invalid video path");
  EXPECT_FALSE(fs::exists(ran)) << "ffmpeg was started for a refused path";

  script("/bin/sleep 600");
  converted = convert_to_16k_mono_wav(dir_ / "a.mov", dir_ / "a.wav", 300ms);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().code(), std::errc::timed_out);
}

TEST(FfmpegOutput, reads_the_first_duration_line_only) {
  struct Case {
    std::string_view output;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"Input #0, mov\n  Duration: 00:01:02.50, start: 0.000000, bitrate: 5 kb/s\n", 62.5},
      {"  Duration: 01:00:00.00, start: 0.000000\r\n", 3600.0},
      {"Duration: 00:00:02.00\n", 2.0},
      {"  Duration: N/A, start: 0.000000\n  Duration: 00:00:01.00, start: 0\n", std::nullopt},
      {"  Duration: 00:02, start: 0\n", std::nullopt},
      {"  Duration: 00:00:01:00, start: 0\n", std::nullopt},
      {"  Duration: aa:00:01.00\n", std::nullopt},
      {"  Duration: :00:01.00\n", std::nullopt},
      {"  Stream #0:0: Audio: pcm_s16le\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(duration_from_ffmpeg_output(c.output), c.seconds);
  }
}

TEST(FfmpegOutput, finds_a_sound_stream_among_the_streams) {
  struct Case {
    std::string_view output;
    std::optional<bool> audio;
  };
  const Case cases[] = {
      {"  Stream #0:0[0x1](und): Video: h264\n  Stream #0:1[0x2](und): Audio: aac (LC)\n", true},
      {"  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 16000 Hz, mono\n", true},
      {"  Stream #0:0[0x1](und): Video: h264 (High)\n", false},
      {"  Metadata:\n    title : Audio: not a stream\n  Stream #0:0: Video: h264\n", false},
      {"junk.mov: Invalid data found when processing input\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(audio_stream_from_ffmpeg_output(c.output), c.audio);
  }
}

TEST(FfmpegOutput, a_recording_has_sound_or_moving_pictures_and_no_playlist) {
  struct Case {
    std::string_view output;
    MediaStreams streams;
    bool recording;
  };
  const Case cases[] = {
      {"codec_type=audio\nformat_name=wav\n", {true, false, "wav"}, true},
      {"codec_type=video\ncodec_type=audio\nformat_name=mov,mp4,m4a,3gp,3g2,mj2\n",
       {true, true, "mov,mp4,m4a,3gp,3g2,mj2"}, true},
      {"codec_type=video\nformat_name=matroska,webm\n", {false, true, "matroska,webm"}, true},
      {"codec_type=video\nformat_name=jpeg_pipe\n", {false, true, "jpeg_pipe"}, false},
      {"codec_type=video\nformat_name=image2\n", {false, true, "image2"}, false},
      {"codec_type=video\nformat_name=tty\n", {false, true, "tty"}, false},
      {"codec_type=audio\nformat_name=hls\n", {true, false, "hls"}, false},
      {"codec_type=subtitle\nformat_name=srt\n", {false, false, "srt"}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const MediaStreams read = media_streams_from_ffprobe_output(c.output);
    EXPECT_EQ(read, c.streams);
    EXPECT_EQ(is_recording(read), c.recording);
  }
}

TEST_F(FfmpegRuns, ffprobe_tells_a_recording_from_text_wearing_its_name) {
  if (!find_ffprobe()) GTEST_SKIP() << "ffprobe is not on PATH";
  auto tone = probe_media_streams(make_audio(dir_ / "tone.m4a", {}));
  ASSERT_TRUE(tone) << tone.error().display();
  EXPECT_TRUE(tone->audio);
  EXPECT_TRUE(is_recording(*tone));

  auto text = probe_media_streams(dir_.write("secret.m4a", "API_TOKEN=abc\n"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().display().starts_with("ffprobe cannot read it: ")) << text.error().display();
  EXPECT_FALSE(probe_media_streams(dir_ / "missing.m4a"));

  platform::testing::ScopedEnv env;
  env.set("PATH", dir_.mkdir("empty-bin").string());
  if (!find_ffprobe()) {
    auto none = probe_media_streams(dir_ / "tone.m4a");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "ffprobe not found");
  }
}

TEST(FfmpegOutput, takes_the_first_creation_time_that_reads) {
  struct Case {
    std::string_view output;
    std::optional<std::string> time;
  };
  const Case cases[] = {
      {"  Metadata:\n    creation_time   : 2024-05-01T10:00:00.000000Z\n", "2024-05-01T10:00:00.000000Z"},
      {"creation_time: 2024-05-01T10:00:00+02:00\r\n", "2024-05-01T10:00:00+02:00"},
      // values that don't start like a year of these centuries, or don't read, are passed over
      {"creation_time : 0000-00-00T00:00:00Z\ncreation_time : 2023-01-02T03:04:05Z\n",
       "2023-01-02T03:04:05Z"},
      {"creation_time : 2024-05-01 10:00:00\ncreation_time : 1999-12-31T23:59:59Z", "1999-12-31T23:59:59Z"},
      {"creation_time : 2199-01-01T00:00:00Z\n", std::nullopt},
      {"creation_time\ncreation_time :\n", std::nullopt},
      {"  encoder : Lavf\n  date : 2024-05-01T10:00:00Z\n", std::nullopt},
      {"x creation_time : 2024-05-01T10:00:00Z\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(creation_time_from_ffmpeg_output(c.output), c.time);
  }
}

// Stand-ins for ffmpeg show what the probe hands the program and how it ends one that
// hangs.
TEST(FfmpegProbeRun, passes_two_arguments_and_no_input) {
  testing::TempDir dir;
  fs::path seen = dir / "seen.txt";
  auto fake = write_script(dir, "ffmpeg",
                           fmt::format("printf '%s|' \"$@\" > '{}'\ncat >> '{}'\n"
                                       "echo '    creation_time   : 2020-02-02T02:02:02Z' >&2\nexit 1",
                                       seen.string(), seen.string()));
  fs::path media = dir.write("a b.m4a", "");
  EXPECT_EQ(probe_creation_time_with(fake, media, 10s), "2020-02-02T02:02:02Z");
  EXPECT_EQ(testing::read_file(seen), fmt::format("-i|{}|", media.string()));

  // A relative path reaches ffmpeg as an absolute one.
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto relative = probe_creation_time_with(fake, "a b.m4a", 10s);
  fs::current_path(cwd);
  EXPECT_EQ(relative, "2020-02-02T02:02:02Z");
  EXPECT_EQ(testing::read_file(seen), fmt::format("-i|{}|", media.string()));
}

TEST(FfmpegProbeRun, kills_a_probe_that_outruns_its_time_out_with_what_it_started) {
  testing::TempDir dir;
  fs::path pids = dir / "pids.txt";
  auto fake = write_script(dir, "ffmpeg", fmt::format("sleep 600 &\necho $! > '{}'\nwait", pids.string()));
  EXPECT_EQ(probe_creation_time_with(fake, dir.write("x.m4a", ""), 1s), std::nullopt);

  // The sleep it started must be gone too (when the script got as far as starting it).
  std::string text = testing::read_file(pids);
  int grandchild = 0;
  std::from_chars(text.data(), text.data() + text.size(), grandchild);
  if (grandchild <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::process_is_running(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(platform::process_is_running(grandchild));
}

TEST(FfmpegProbeRun, refuses_a_path_that_is_not_utf8) {
  testing::TempDir dir;
  auto fake = write_script(dir, "ffmpeg", "echo 'creation_time : 2020-02-02T02:02:02Z' >&2");
  EXPECT_EQ(probe_creation_time_with(fake, dir / "bad-\xff.m4a", 10s), std::nullopt);
  EXPECT_EQ(probe_creation_time_with(fake, dir / "good.m4a", 10s), "2020-02-02T02:02:02Z");
}

}  // namespace
}  // namespace lumvale::integrations
