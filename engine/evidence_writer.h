#pragma once

#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "engine/template_matcher.h"

namespace vantrel {

// The short domain label of a URL text ("https://www.example.com/news" -> "example").
std::string get_domain(const std::string& url);

// Writes "debug_{domain}.png" (the screen with the match outlined in green, drawn into
// `screen`) and the evidence crop "{domain}_{target}_{timestamp}.png" into SAVE_DIR;
// returns the evidence image's path. Throws on any failure but a failed debug write.
std::filesystem::path save_evidence(cv::Mat& screen, const std::filesystem::path& screenshot_path,
                                    const MatchResult& match, const std::string& url);

// The same, writing into `save_dir`.
std::filesystem::path save_evidence(cv::Mat& screen, const std::filesystem::path& screenshot_path,
                                    const MatchResult& match, const std::string& url,
                                    const std::filesystem::path& save_dir);

}  // namespace vantrel
