#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "eval/variants.h"
#include "model_io.h"
#include "output.h"

namespace halvo_tool {

namespace {

int run_info(const std::string &path) {
  const open_model m(path);
  const halvo_model &h = m.get();
  const halvo::model_shape d = m.shape();
  std::printf("model        %s\n", path.c_str());
  std::printf("layers       %d\n", h.layers);
  std::printf("dim          %d\n", h.dim);
  std::printf("hidden       %d\n", h.hidden);
  std::printf("size         %s\n", byte_count(h.size).c_str());
  std::printf("fingerprint  %s\n", hex_u64(h.fingerprint).c_str());
  std::printf("per digest   %s of weights, %llu multiply-adds\n",
              byte_count(weight_bytes_per_digest(d)).c_str(),
              static_cast<unsigned long long>(multiply_adds_per_digest(d)));
  std::printf("variant      %s\n", halvo::variant_name());
  return 0;
}

}  // namespace

command add_info(CLI::App &app) {
  auto path = std::make_shared<std::string>();
  CLI::App *sub =
      app.add_subcommand("info", "Show a model's shape, fingerprint and the kernel variant");
  sub->add_option("MODEL", *path, "Model file")->required();
  sub->footer(
      wrap("The kernel variant is the one bound on this processor when the program started: "
           "x86-64-v4 (AVX-512), AVX2 or baseline. Every variant gives the same digests."));
  return {sub, [path] { return run_info(*path); }};
}

}  // namespace halvo_tool
