// How far a detection can be trusted, and what the confirmation after it costs, on pages made
// of pictures that Debian packages ship (tests/support/ad_pages.h: screenshots composed with
// OpenCV). Prints, for every (page, creative) pair searched on its own, the specified score
// and the confirmed one, then the table: present ads found and "확실", absent pairs detected
// (the threshold's false positives) and how many of those are "확실", for a range of
// cut-offs; then, per page with every creative at once as a run searches, the specified
// winner, the confirmation and the times of both.
//
//   confirmation_bench            the whole table
//   confirmation_bench --write D  also writes the creatives and screenshots into folder D
//   confirmation_bench --runs     only the runs' part: the cost of the confirmation
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/matching/image_io.h"
#include "engine/matching/match_confirmation.h"
#include "engine/matching/template_matcher.h"
#include "engine/settings.h"
#include "support/ad_pages.h"
#include "support/image_files.h"

namespace {

using namespace vantrel;
using namespace vantrel::test;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Timed {
  double wall = 0.0;
  double cpu = 0.0;
};

template <typename Work>
Timed timed(const Work& work) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = cpu_seconds();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          cpu_seconds() - cpu};
}

struct PairResult {
  bool present = false;
  double specified = 0.0;
  double confirmed = 0.0;
  double contrast = 0.0;
  bool right_place = false;  // confirmed box and scale those of the shown ad (present only)
};

const ShownAd* shown_on(const AdPage& page, std::size_t creative) {
  for (const ShownAd& ad : page.shown) {
    if (ad.creative == creative) return &ad;
  }
  return nullptr;
}

bool same_box(const cv::Rect& a, const cv::Rect& b) {
  return std::abs(a.x - b.x) <= 2 && std::abs(a.y - b.y) <= 2 && std::abs(a.width - b.width) <= 3 &&
         std::abs(a.height - b.height) <= 3;
}

// The table of every (page, creative) pair searched on its own, and the cut-offs.
void print_pairs(const AdSet& set) {
  std::printf("%-7s %-15s %-7s %-14s %9s %9s %6s %s\n", "page", "creative", "shown", "treatment",
              "specified", "confirmed", "contr", "confirmed place");
  std::vector<PairResult> pairs;
  for (const AdPage& page : set.pages) {
    for (std::size_t c = 0; c < set.creatives.size(); ++c) {
      const std::vector<TargetImage> one{set.creatives[c]};
      const MatchResult match = is_image_match(page.screen, one);
      const ShownAd* shown = shown_on(page, c);
      PairResult r;
      r.present = shown != nullptr;
      r.specified = match.similarity;
      const auto confirmed = confirm_match(page.screen, one, match);
      if (confirmed) {
        r.confirmed = confirmed->score;
        r.contrast = confirmed->contrast;
        r.right_place = shown && same_box(confirmed->box, shown->box) &&
                        std::abs(confirmed->scale - shown->scale) <= 0.0101;
      }
      pairs.push_back(r);
      if (!r.present && r.specified <= SIMILARITY_THRESHOLD) continue;
      std::printf("%-7s %-15s %-7s %-14s %9.4f %9.4f %6.2f %s\n", page.name.c_str(),
                  set.creatives[c].name.c_str(),
                  shown ? std::to_string(shown->scale).substr(0, 6).c_str() : "-",
                  shown ? shown->treatment.c_str() : "", r.specified, r.confirmed, r.contrast,
                  confirmed
                      ? (std::to_string(confirmed->scale).substr(0, 4) + " " +
                         std::to_string(confirmed->box.x) + "," + std::to_string(confirmed->box.y) +
                         " " + std::to_string(confirmed->box.width) + "x" +
                         std::to_string(confirmed->box.height) +
                         (r.present ? (r.right_place ? " right" : " WRONG") : ""))
                            .c_str()
                      : "");
    }
  }

  const auto count = [&](auto&& predicate) {
    return std::count_if(pairs.begin(), pairs.end(), predicate);
  };
  const long present = count([](const PairResult& r) { return r.present; });
  const long absent = static_cast<long>(pairs.size()) - present;
  const auto detected = [](const PairResult& r) { return r.specified > SIMILARITY_THRESHOLD; };
  double lowest_present = 1.0;
  double highest_absent = 0.0;
  for (const PairResult& r : pairs) {
    if (r.present) lowest_present = std::min(lowest_present, r.confirmed);
    if (!r.present && r.contrast >= MIN_CONTRAST_RATIO) {
      highest_absent = std::max(highest_absent, r.confirmed);
    }
  }
  std::printf("\npresent pairs %ld, detected %ld; absent pairs %ld, detected (false) %ld\n",
              present, count([&](const PairResult& r) { return r.present && detected(r); }), absent,
              count([&](const PairResult& r) { return !r.present && detected(r); }));
  std::printf(
      "lowest confirmed score of a present ad %.4f; highest of an absent pair with "
      "contrast %.4f\n\n",
      lowest_present, highest_absent);
  std::printf("%8s | %-32s | %-32s\n", "cut-off", "present: detected / 확실 / right",
              "absent: detected / 확실 (any 확실)");
  for (const double cut : {0.80, 0.84, 0.88, 0.90, 0.91, 0.92, 0.93, 0.94, 0.95, 0.96}) {
    const auto certain = [&](const PairResult& r) {
      return r.confirmed >= cut && r.contrast >= MIN_CONTRAST_RATIO;
    };
    std::printf("%8.2f | %10ld / %5ld / %5ld %8s | %10ld / %5ld   (%ld) %9s%s\n", cut,
                count([&](const PairResult& r) { return r.present && detected(r); }),
                count([&](const PairResult& r) { return r.present && detected(r) && certain(r); }),
                count([&](const PairResult& r) {
                  return r.present && detected(r) && certain(r) && r.right_place;
                }),
                "", count([&](const PairResult& r) { return !r.present && detected(r); }),
                count([&](const PairResult& r) { return !r.present && detected(r) && certain(r); }),
                count([&](const PairResult& r) { return !r.present && certain(r); }), "",
                cut == CERTAIN_SCORE ? "  <- CERTAIN_SCORE" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::filesystem::path write_dir;
  bool runs_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) write_dir = argv[++i];
    if (std::strcmp(argv[i], "--runs") == 0) runs_only = true;
  }
  if (!ad_pictures_available()) {
    std::fprintf(stderr, "Debian pictures missing (scripts/install-deps.sh)\n");
    return 1;
  }
  const AdSet set = make_ad_set();
  if (!write_dir.empty()) {
    std::filesystem::create_directories(write_dir);
    for (const TargetImage& c : set.creatives) test::write_image(write_dir / c.name, c.image);
    for (const AdPage& p : set.pages) test::write_image(write_dir / (p.name + ".png"), p.screen);
  }

  std::printf("%zu creatives, %zu pages of 1370 x %d\n\n", set.creatives.size(), set.pages.size(),
              set.pages.front().screen.rows);
  if (!runs_only) print_pairs(set);
  std::printf("\nA run's search, every creative at once, and the confirmation after it:\n");
  std::printf("%-7s %-15s %9s %-15s %9s %5s %-10s %9s %9s %6s\n", "page", "winner", "score",
              "confirmed", "score", "scale", "judgement", "search s", "confirm s", "share");
  double search_total = 0.0;
  double confirm_total = 0.0;
  for (const AdPage& page : set.pages) {
    MatchResult match;
    const Timed search = timed([&] { match = is_image_match(page.screen, set.creatives); });
    std::optional<ConfirmedMatch> confirmed;
    Timed confirm;
    if (match.similarity > SIMILARITY_THRESHOLD) {
      confirm = timed([&] { confirmed = confirm_match(page.screen, set.creatives, match); });
    }
    search_total += search.cpu;
    confirm_total += confirm.cpu;
    std::printf("%-7s %-15s %9.4f %-15s %9.4f %5.2f %-10s %9.2f %9.2f %5.1f%%\n", page.name.c_str(),
                match.target_name.value_or("-").c_str(), match.similarity,
                confirmed ? confirmed->target_name.c_str() : "-",
                confirmed ? confirmed->score : 0.0, confirmed ? confirmed->scale : 0.0,
                confirmed ? judgement_text(confirmed->certain) : "-", search.cpu, confirm.cpu,
                100.0 * confirm.cpu / search.cpu);
  }
  std::printf("CPU seconds: search %.2f, confirmation %.2f (%.1f%%)\n", search_total, confirm_total,
              100.0 * confirm_total / search_total);
  return 0;
}
