#include "core-lib/cli/transcribe_command.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <thread>

#include "core-lib/integrations/whisper.h"
#include "core-lib/utils/asset_note.h"
#include "core-lib/utils/atomic_write.h"
#include "core/models/asset/asset_status.h"
#include "core/models/config/derived_values.h"
#include "core/text/unicode.h"
#include "core/yaml/scalar.h"

namespace lumvale::cli {
namespace {

namespace fs = std::filesystem;

bool input_exists(const fs::path& input) {
  std::error_code ec;
  const fs::file_status status = fs::status(input, ec);
  return !ec && fs::exists(status);
}

Result<void> write_output(const fs::path& output, std::string_view text) {
  LV_RETURN_IF_ERROR(utils::atomic_write(output, text), "Failed to write output file");
  return {};
}

// The asset note the daemon named, read and parsed; none when it can't be.
std::optional<asset::AssetFrontmatter> read_note(const fs::path& note) {
  std::ifstream in(note, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto record = utils::read_asset_note(bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The note's transcription when it holds one that is not blank, as stored.
std::optional<std::string> transcript_of(const std::optional<asset::AssetFrontmatter>& note) {
  if (!note || !note->transcription || text::trim_white_space(*note->transcription).empty())
    return std::nullopt;
  return *note->transcription;
}

// Delivers a transcript of the daemon path: alone on standard output, or into the
// output file with a line on standard error.
Result<void> deliver(const std::string& transcription, const std::optional<fs::path>& output,
                     TranscribeIo& io) {
  if (!output) {
    io.out << transcription << '\n';
    io.out.flush();
    return {};
  }
  LV_RETURN_IF_ERROR(write_output(*output, transcription + "\n"), "");
  io.err << "Saved transcript to: " << text::path_text(*output) << '\n';
  return {};
}

}  // namespace

std::optional<std::string> daemon_path_unsupported_flag(bool translate, std::string_view model) {
  if (translate) return "--translate";
  if (model != kDefaultTranscribeModel) return "--model";
  return std::nullopt;
}

Result<void> run_transcribe(const Transcribe& options) {
  TranscribeIo io{std::cout, std::cerr};
  return run_transcribe(options, io);
}

Result<void> run_transcribe(const Transcribe& options, TranscribeIo& io) {
  if (options.text_only) return run_transcribe_in_process(options, io);
  if (auto flag = daemon_path_unsupported_flag(options.translate, options.model))
    return fail(
        fmt::format("{} only works with --text-only (transcribed here, not kept in your library). A "
                    "recording imported into the app is transcribed with the app's own model, untranslated.",
                    *flag));
  return run_daemon_client_transcribe(options.input, options.output, options.language, io);
}

// ---------------------------------------------------------------- in process

std::optional<std::string> segment_line(std::size_t number, std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return fmt::format("[Segment {}] {}", number, trimmed);
}

std::string duration_line(double duration_secs) {
  const double whole_ms = std::round(duration_secs * 1000.0);
  return fmt::format("Duration: {:.2f}s", whole_ms / 1000.0);
}

std::string detected_language_line(const std::optional<std::string>& language) {
  return fmt::format("Detected language: {}",
                     language ? fmt::format("Some({})", yaml::debug_quoted(*language)) : std::string("None"));
}

Result<void> run_transcribe_in_process(const Transcribe& options, TranscribeIo& io) {
  std::ostream& err = io.err;
  const std::string input_text = text::path_text(options.input);
  err << "Transcribing: " << input_text << '\n'
      << "Language: " << options.language << '\n'
      << "Translate: " << (options.translate ? "true" : "false") << '\n'
      << "Model: " << options.model << '\n';
  err.flush();

  if (!input_exists(options.input)) return fail(fmt::format("Input file not found: {}", input_text));

  fs::path model_path;
  if (auto resolved = config::whisper_model_path(options.model)) {
    model_path = std::move(*resolved);
  } else {
    err << fmt::format("Model '{}' not found locally. Will auto-download on first use.", options.model)
        << '\n';
  }

  integrations::TranscriptionService service(options.model, model_path);
  // The engine this command started ends with the command, whatever the outcome.
  struct EngineStop {
    const integrations::TranscriptionService& service;
    ~EngineStop() { integrations::reset_engine(service); }
  } engine_stop{service};

  err << "Initializing transcription service...\n";
  err.flush();
  LV_RETURN_IF_ERROR(integrations::ensure_engine_ready(service),
                     "Failed to initialize transcription service");
  err << "Model loaded successfully!\nTranscribing...\n\n";
  err.flush();

  // Segments are numbered as they arrive, blank ones included.
  std::uint64_t segments_seen = 0;
  auto on_progress = [&err, &segments_seen](const integrations::TranscriptionProgress& progress) {
    if (progress.segment_count <= segments_seen) return;
    segments_seen = progress.segment_count;
    if (auto line = segment_line(static_cast<std::size_t>(progress.segment_count), progress.segment_text)) {
      err << *line << '\n';
      err.flush();
    }
  };
  std::optional<std::string> language;
  if (options.language != kAutoLanguage) language = options.language;
  integrations::TranscribeOutcome outcome = integrations::transcribe_with_engine(
      options.input, service, language, options.translate, nullptr, on_progress);
  if (!outcome) return fail(Error(outcome.error().display()).add_context("Transcription failed"));

  err << "\n---\nTranscription complete!\n" << detected_language_line(outcome->language) << '\n';
  if (outcome->duration) err << duration_line(*outcome->duration) << '\n';
  err << "---\n\n";
  err.flush();

  const std::string composed = "Transcription:\n" + outcome->text + "\n";
  if (!options.output) {
    io.out << composed << '\n';
    io.out.flush();
    return {};
  }
  LV_RETURN_IF_ERROR(write_output(*options.output, composed), "");
  err << "Saved to: " << text::path_text(*options.output) << '\n';
  return {};
}

// ---------------------------------------------------------------- through the daemon

Result<std::string> await_transcript_after_import(const fs::path& note, std::chrono::milliseconds pause) {
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto transcript = transcript_of(read_note(note))) return *transcript;
    if (attempt + 1 < kAttempts) std::this_thread::sleep_for(pause);
  }
  return fail(
      fmt::format("Transcription reported done but no transcript was found in {}", text::path_text(note)));
}

Result<void> run_daemon_client_transcribe(const fs::path& input, const std::optional<fs::path>& output,
                                          std::string_view language, TranscribeIo& io) {
  const std::string input_text = text::path_text(input);
  if (!input_exists(input)) return fail(fmt::format("Input file not found: {}", input_text));
  std::error_code ec;
  const fs::path canonical = fs::canonical(input, ec);
  if (ec) return fail(Error::from_code(ec).add_context(fmt::format("Failed to resolve {}", input_text)));

  io.err << "Transcribing: " << input_text << '\n';
  io.err.flush();

  LV_ASSIGN_OR_RETURN(const daemon::DaemonConnection connection,
                      daemon::reach_vault_daemon(daemon::kEphemeralIdleShutdownSecs, io.reach), "");
  daemon::report_daemon_reached(connection, io.err);

  LV_ASSIGN_OR_RETURN(const daemon::ImportReply imported,
                      daemon::import_file_via_daemon(connection, text::path_text(canonical), language),
                      "Failed to import the audio file into the registry");
  // Every later step is keyed on the note: without one the stream filter would match
  // nothing and the command would wait for ever.
  if (imported.file_path.empty())
    return fail(Error("the daemon's reply names no note")
                    .add_context("Failed to import the audio file into the registry"));
  const fs::path note = imported.file_path;

  if (imported.status == "already_exists") {
    io.err << "Already imported: " << imported.file_path << '\n' << "Use `force-retranscribe` to redo it.\n";
    io.err.flush();
    if (auto transcript = transcript_of(read_note(note))) return deliver(*transcript, output, io);
    return fail(fmt::format(
        "{} has no transcript yet (it may still be transcribing in the app); read it there when it is done",
        imported.file_path));
  }

  io.err << "Imported into the library; transcribing…\n";
  io.err.flush();
  // A transcription that finished between the import reply and the opening of the
  // stream is never announced on it; the note tells.
  auto finished_before_stream = [&note]() -> std::optional<daemon::TranscriptionOutcome> {
    const auto record = read_note(note);
    if (!record || !record->audio_status) return std::nullopt;
    if (*record->audio_status == asset::AudioStatus::failed) return daemon::TranscriptionOutcome::failed;
    if (*record->audio_status == asset::AudioStatus::done && transcript_of(record))
      return daemon::TranscriptionOutcome::done;
    return std::nullopt;
  };
  LV_ASSIGN_OR_RETURN(
      const daemon::TranscriptionOutcome outcome,
      daemon::follow_transcription_progress(connection, imported.file_path, io.err, finished_before_stream),
      "");

  if (outcome == daemon::TranscriptionOutcome::failed) {
    std::string reason = "unknown error";
    if (const auto record = read_note(note)) {
      if (record->transcription_error)
        reason = *record->transcription_error;
      else if (record->error)
        reason = *record->error;
    }
    return fail(fmt::format("Transcription failed: {}", reason));
  }

  LV_ASSIGN_OR_RETURN(const std::string transcription,
                      await_transcript_after_import(note, io.note_poll_interval), "");
  return deliver(transcription, output, io);
}

}  // namespace lumvale::cli
