// Hides secret texts (keys from the credential store) in the output of a run before the
// output is stored. The output arrives in chunks of any size, so a secret may be split
// across chunks: a tail that could still grow into a secret is held back until the next
// chunk completes or refutes it, or until the final flush passes it on.
//
// Memory: after each intake at most (longest secret - 1) bytes stay pending, plus the
// kept output, which is capped at the most recent `keep_limit` bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumvale::services {

class OutputRedactor {
 public:
  // Empty secrets are dropped (they would match everywhere). `mask` replaces every
  // occurrence of a secret; `keep_limit` bounds the kept output (0: nothing is kept).
  OutputRedactor(std::vector<std::string> secrets, std::string mask, std::size_t keep_limit);

  // Replaces every complete secret in the pending bytes with the mask and moves the
  // bytes up to it to the kept output. With `more_may_follow`, a tail of the pending
  // bytes that is a proper prefix of a secret stays pending; without it everything
  // is passed on. Where secrets overlap at one position the longest one is masked.
  void scan(bool more_may_follow);
  // The end of the output: scans with nothing held back.
  void flush() { scan(false); }

  // The redacted output, at most the most recent `keep_limit` bytes.
  const std::string& kept_output() const { return kept_; }
  // Bytes received but not yet passed on.
  const std::string& pending() const { return pending_; }
  std::size_t longest_secret() const { return longest_; }

 private:
  friend void push_output_chunk(OutputRedactor& redactor, std::string_view chunk);
  void keep(std::string_view bytes);

  std::vector<std::string> secrets_;
  std::string mask_;
  std::size_t keep_limit_;
  std::size_t longest_ = 0;
  std::string pending_;
  std::string kept_;
};

// Appends one chunk of output to the pending bytes and scans them with more to follow.
// An empty chunk changes nothing but still runs the scan.
void push_output_chunk(OutputRedactor& redactor, std::string_view chunk);

}  // namespace lumvale::services
