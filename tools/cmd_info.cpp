#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "kernels/variants.h"
#include "model_io.h"
#include "output.h"

namespace halvo_tool {

namespace {

struct info_options {
  std::string model;
  bool json = false;
};

int run_info(const info_options &o) {
  const std::string &path = o.model;
  const open_model m(path);
  const halvo_model &h = m.get();
  const halvo::model_shape d = m.shape();
  if (o.json) {
    std::printf(
        "{\"model\": %s, \"layers\": %d, \"dim\": %d, \"hidden\": %d, \"size\": %llu, "
        "\"fingerprint\": \"%s\", \"weight_bytes_per_digest\": %llu, "
        "\"multiply_adds_per_digest\": %llu, \"variant\": \"%s\"}\n",
        json_string(path).c_str(), h.layers, h.dim, h.hidden,
        static_cast<unsigned long long>(h.size), hex_u64(h.fingerprint).c_str(),
        static_cast<unsigned long long>(weight_bytes_per_digest(d)),
        static_cast<unsigned long long>(multiply_adds_per_digest(d)), halvo::variant_name());
    return 0;
  }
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
  auto o = std::make_shared<info_options>();
  CLI::App *sub =
      app.add_subcommand("info", "Show a model's shape, fingerprint and the kernel variant");
  add_model_option(*sub, o->model);
  sub->add_flag("--json", o->json, "Print a JSON object");
  sub->footer(
      wrap("The kernel variant is the one bound on this processor when the program started: "
           "x86-64-v4 (AVX-512), AVX2 or baseline. Every variant gives the same digests."));
  return {sub, [o] { return run_info(*o); }};
}

}  // namespace halvo_tool
