// Mutants of the whole model document: every value of a golden document replaced by hostile
// values, and the text cut short. Each mutant either raises an engine exception with a
// message, or reads, writes, reads and writes back the same text, and its geometry answers.
// The mutants run in a child process, so that a crash or a hang is reported against the
// mutant that caused it and the run goes on with the next one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "definitions/DocumentMutation.h"
#include "rtl/Json.h"

#if defined(__SANITIZE_ADDRESS__)
#define NV_MUTATION_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NV_MUTATION_LEAK_CHECK 1
#endif
#endif
#ifdef NV_MUTATION_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using nvtest::TDocumentMutator;
using nvtest::TDocumentVerdict;
using nvtest::TMutant;

// Every 7th mutant (7 shares no factor with the 9 replacements, so neighbouring values get
// different ones): about a thousand mutants, a second in a normal build and several under
// AddressSanitizer. NV_MUTANT_STEP=1 runs the whole space (some seven thousand).
constexpr std::size_t kSampleStep = 7;
constexpr std::uint64_t kSampleSeed = 20240611;
// A mutant that takes longer has hung (generous for sanitizer builds).
constexpr int kMutantTimeoutMs = 20000;

std::size_t SampleStep() {
  const char* step = std::getenv("NV_MUTANT_STEP");
  return step && std::atoi(step) > 0 ? static_cast<std::size_t>(std::atoi(step)) : kSampleStep;
}

struct TFailure {
  std::string Label;
  std::string Cause;
  std::string Detail;
};

// --- The child's reports: one record when a mutant starts, one with its verdict -------------------

enum : std::uint8_t { kStarted = 0, kRefused = 1, kAccepted = 2, kFailed = 3, kLeaked = 4 };

void WriteAll(int AFd, const std::string& AData) {
  for (std::size_t done = 0; done < AData.size();) {
    const ssize_t n = write(AFd, AData.data() + done, AData.size() - done);
    if (n <= 0) _exit(99);
    done += static_cast<std::size_t>(n);
  }
}

void Report(int AFd, std::uint32_t AIndex, std::uint8_t AKind, const std::string& ACause = {},
            const std::string& ADetail = {}) {
  std::string record(1, static_cast<char>(AKind));
  const auto add32 = [&](std::uint32_t AValue) { record.append(reinterpret_cast<const char*>(&AValue), 4); };
  add32(AIndex);
  add32(static_cast<std::uint32_t>(ACause.size()));
  add32(static_cast<std::uint32_t>(ADetail.size()));
  WriteAll(AFd, record + ACause + ADetail);
}

[[noreturn]] void RunChild(int AFd, const TDocumentMutator& AMutator, const std::vector<std::size_t>& ASample,
                           std::size_t AFrom) {
  for (std::size_t i = AFrom; i < ASample.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    Report(AFd, index, kStarted);
    const TDocumentVerdict verdict = nvtest::CheckModelDocument(AMutator.Mutant(ASample[i]).Text);
    switch (verdict.Kind) {
      case TDocumentVerdict::TKind::Refused:
        Report(AFd, index, kRefused);
        break;
      case TDocumentVerdict::TKind::Accepted:
        Report(AFd, index, kAccepted);
        break;
      case TDocumentVerdict::TKind::Failed:
        Report(AFd, index, kFailed, verdict.Cause, verdict.Detail);
        break;
    }
  }
#ifdef NV_MUTATION_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0) Report(AFd, 0, kLeaked);
#endif
  _exit(0);
}

// --- The parent: runs the sample in children, one more child after each crash or hang ----------------

struct TRunResult {
  std::size_t Refused = 0;
  std::size_t Accepted = 0;
  // Mutants with a verdict, a crash or a hang: the whole sample once it has run.
  std::size_t Answered = 0;
  std::vector<TFailure> Failures;
};

// Reads exactly ASize bytes unless the pipe ends first or nothing comes for the timeout.
enum class TRead { Done, Ended, TimedOut };
TRead ReadAll(int AFd, char* ABuffer, std::size_t ASize) {
  for (std::size_t done = 0; done < ASize;) {
    pollfd poll_fd{AFd, POLLIN, 0};
    const int ready = poll(&poll_fd, 1, kMutantTimeoutMs);
    if (ready == 0) return TRead::TimedOut;
    if (ready < 0) continue;
    const ssize_t n = read(AFd, ABuffer + done, ASize - done);
    if (n <= 0) return TRead::Ended;
    done += static_cast<std::size_t>(n);
  }
  return TRead::Done;
}

std::string ExitText(int AStatus) {
  if (WIFSIGNALED(AStatus)) return "crashed with signal " + std::to_string(WTERMSIG(AStatus)) + " (" +
                                    strsignal(WTERMSIG(AStatus)) + ")";
  return "ended the process with exit code " + std::to_string(WEXITSTATUS(AStatus)) +
         " (a sanitizer's report, if any, is above)";
}

TRunResult RunSupervised(const TDocumentMutator& AMutator, const std::vector<std::size_t>& ASample) {
  TRunResult result;
  const auto labelOf = [&](std::size_t AAt) { return AMutator.Mutant(ASample[AAt]).Label(); };
  std::size_t next = 0;
  while (next < ASample.size()) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("no pipe");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("no fork");
    if (child == 0) {
      close(fds[0]);
      RunChild(fds[1], AMutator, ASample, next);
    }
    close(fds[1]);
    bool running = false;
    std::size_t current = next;
    next = ASample.size();
    TRead got = TRead::Done;
    while (got == TRead::Done) {
      char header[13];
      got = ReadAll(fds[0], header, sizeof header);
      if (got != TRead::Done) break;
      std::uint32_t index = 0, causeSize = 0, detailSize = 0;
      std::memcpy(&index, header + 1, 4);
      std::memcpy(&causeSize, header + 5, 4);
      std::memcpy(&detailSize, header + 9, 4);
      std::string text(causeSize + detailSize, '\0');
      if (!text.empty()) got = ReadAll(fds[0], text.data(), text.size());
      if (got != TRead::Done) break;
      current = index;
      running = header[0] == kStarted;
      if (header[0] == kRefused || header[0] == kAccepted || header[0] == kFailed) ++result.Answered;
      if (header[0] == kRefused) ++result.Refused;
      if (header[0] == kAccepted) ++result.Accepted;
      if (header[0] == kFailed)
        result.Failures.push_back({labelOf(index), text.substr(0, causeSize), text.substr(causeSize)});
      if (header[0] == kLeaked)
        result.Failures.push_back({"(the mutants of one child)", "leaked memory (the sanitizer's report is above)", ""});
    }
    close(fds[0]);
    if (got == TRead::TimedOut) kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string ending = got == TRead::TimedOut
                                   ? "hung (no verdict within " + std::to_string(kMutantTimeoutMs / 1000) + " s)"
                                   : ExitText(status);
    if (running) {
      // The mutant under way is to blame; the next child goes on behind it.
      result.Failures.push_back({labelOf(current), ending, ""});
      ++result.Answered;
      next = current + 1;
    } else if (got == TRead::TimedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result.Failures.push_back({"(after the last mutant of a child)", ending, ""});
    }
  }
  return result;
}

// Failures grouped by cause, largest group first, with a few examples each.
std::string Summary(const TRunResult& AResult, std::size_t ACount) {
  std::map<std::string, std::vector<const TFailure*>> byCause;
  for (const TFailure& failure : AResult.Failures) byCause[failure.Cause].push_back(&failure);
  std::vector<std::pair<std::string, std::vector<const TFailure*>>> groups(byCause.begin(), byCause.end());
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& A, const auto& B) { return A.second.size() > B.second.size(); });
  std::string text = std::to_string(AResult.Failures.size()) + " of " + std::to_string(ACount) +
                     " mutants fail (" + std::to_string(AResult.Refused) + " refused, " +
                     std::to_string(AResult.Accepted) + " accepted), by cause:\n";
  for (const auto& [cause, failures] : groups) {
    text += "  " + std::to_string(failures.size()) + " x " + cause + "\n";
    for (std::size_t i = 0; i < failures.size() && i < 3; ++i) {
      const std::string& detail = failures[i]->Detail;
      text += "      " + failures[i]->Label + (detail.empty() ? "" : ": " + detail.substr(0, 160)) + "\n";
    }
  }
  return text;
}

TEST(DocumentMutation, GoldenDocumentIsAccepted) {
  const TDocumentVerdict verdict = nvtest::CheckModelDocument(nvtest::GoldenModelDocument());
  EXPECT_EQ(verdict.Kind, TDocumentVerdict::TKind::Accepted) << verdict.Cause << ": " << verdict.Detail;
}

// Each span is exactly one value: putting another value there keeps the text well formed, and
// the document's members are all there.
TEST(DocumentMutation, EveryValueIsReplacedWhole) {
  const TDocumentMutator mutator(nvtest::GoldenModelDocument());
  ASSERT_GT(mutator.Spans().size(), 500u);
  for (std::size_t i = 0; i < mutator.Spans().size(); ++i) {
    const TMutant mutant = mutator.Replace(i, "{\"Zz\":[1,\"]\"]}");
    EXPECT_NO_THROW(rtl::TOwned<rtl::TJSONValue>(rtl::TJSONObject::ParseJSONValue(mutant.Text, true, true)))
        << mutant.Label();
  }
  std::vector<std::string> paths;
  for (const auto& span : mutator.Spans()) paths.push_back(span.Path);
  for (const char* path : {"Children[0].Children[0].Vertices.Positions[4]", "Children[0].VertexIndexMap.1[1]",
                           "Materials[0].Type#2", "Materials[0].Materials[0].Kind", "Lights[0].Owner",
                           "Controllers[0].Skin.LinkedJoints[1].Weights", "Animations[0].Stages[1].Reference",
                           "Materials[0].Textures[0].Extensions[0].Properties[0].Value"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
  EXPECT_EQ(mutator.Mutant(mutator.Count() + 5).Text, mutator.Mutant(5).Text);
}

TEST(DocumentMutation, SampledMutantsKeepTheProperty) {
  const TDocumentMutator mutator(nvtest::GoldenModelDocument());
  const std::vector<std::size_t> sample = mutator.Sample(SampleStep(), kSampleSeed);
  const TRunResult result = RunSupervised(mutator, sample);
  for (const TFailure& failure : result.Failures)
    std::cout << "mutant " << failure.Label << ": " << failure.Cause
              << (failure.Detail.empty() ? "" : ": " + failure.Detail) << "\n";
  EXPECT_TRUE(result.Failures.empty()) << Summary(result, sample.size());
  EXPECT_EQ(result.Answered, sample.size());
}

}  // namespace
