/*
 * Opens a model and prints its shape, size, fingerprint, cost per digest, kernel variant and page
 * sizes, without evaluating anything. info_of collects the values into an info_report, and
 * info_text or info_json formats them. Since both read the same report, a new value belongs in the
 * struct first and then in each printer.
 */
#include <memory>
#include <optional>
#include <string>

#include "bound_kernels.h"
#include "cli.h"
#include "huge_pages.h"
#include "json_writer.h"
#include "model_io.h"
#include "output.h"

namespace halvo_tool {

namespace {

// pages is not merely a display choice: it is applied when the model is opened and so affects the
// page sizes reported.
struct info_options {
  std::string model;
  bool json = false;
  huge_pages pages = huge_pages::collapse;
};

// What info shows of a model.
struct info_report {
  std::string path;
  halvo::model_shape shape;
  // size is that of the model as opened, while the last two are the work of a single digest. They
  // share a type, so the order in info_of must match this one.
  uint64_t size, fingerprint, weight_bytes, multiply_adds;
  const char *variant;
  std::optional<mapping_pages> pages;  // nothing where smaps cannot be read
};

// Initialises by position in the member order of info_report. The pages are read here, while the
// caller still holds the model open, because they describe its live mapping.
info_report info_of(const open_model &m) {
  const halvo::model_shape d = m.shape();
  return {m.path(),
          d,
          m.get().size,
          m.get().fingerprint,
          weight_bytes_per_digest(d),
          multiply_adds_per_digest(d),
          row_variant(),
          pages_of(m.get())};
}

// Each label is padded to 13 characters, so the values line up. Each newline stands at the start
// of the next label, hence the single one at the end.
std::string info_text(const info_report &r) {
  return "model        " + r.path + "\nlayers       " + std::to_string(r.shape.layers) +
         "\ndim          " + std::to_string(r.shape.dim) + "\nhidden       " +
         std::to_string(r.shape.hidden) + "\nsize         " + byte_count(r.size) +
         "\nfingerprint  " + hex_u64(r.fingerprint) + "\nper digest   " +
         byte_count(r.weight_bytes) + " of weights, " + std::to_string(r.multiply_adds) +
         " multiply-adds\nvariant      " + r.variant + "\npages        " +
         (r.pages ? page_size_text(*r.pages) : "unknown") + "\n";
}

// Gives raw numbers where info_text gives readable sizes. page_size and huge_page_bytes both
// depend on r.pages, so they have a value together or not at all.
std::string info_json(const info_report &r) {
  return json_object()
      .add("model", r.path)
      .add("layers", r.shape.layers)
      .add("dim", r.shape.dim)
      .add("hidden", r.shape.hidden)
      .add("size", r.size)
      .add("fingerprint", hex_u64(r.fingerprint))
      .add("weight_bytes_per_digest", r.weight_bytes)
      .add("multiply_adds_per_digest", r.multiply_adds)
      .add("variant", r.variant)
      .add("page_size", r.pages ? std::optional(page_size_name(*r.pages)) : std::nullopt)
      .add("huge_page_bytes", r.pages ? std::optional(r.pages->huge_bytes) : std::nullopt)
      .line();
}

// The model is opened with the chosen page setting before info_of looks, so the report shows the
// result of that setting rather than the state before it.
int run_info(const info_options &o) {
  const open_model m(o.model, o.pages);
  const info_report r = info_of(m);
  standard_output().put(o.json ? info_json(r) : info_text(r));
  return 0;
}

}  // namespace

// The action returned at the end shares ownership of the options, because parsing writes to them
// only after this function is done.
command add_info(cli_command program) {
  auto o = std::make_shared<info_options>();
  const cli_command sub = program.add_subcommand(
      "info", "Show a model's shape, fingerprint, pages and the kernel variant");
  add_model_option(sub, o->model);
  sub.add_flag("--json", o->json, "Print a JSON object");
  add_huge_pages_option(sub, o->pages);
  sub.footer(
      wrap("The kernel variant is the one bound on this processor when the program started: "
           "x86-64-v4 (AVX-512), AVX2 or baseline. Every variant gives the same digests.\n\n"
           "The pages are those of the model's mapping once opened, as /proc/self/smaps gives "
           "them: 2 MiB when every 2 MiB stretch of it is a huge page, 4 KiB when none is, else "
           "how much is huge. Every command collapses the mapping into huge pages where the "
           "kernel can (Linux 6.1 or later, a file system or tmpfs with huge pages) and leaves "
           "it as it is with --no-huge-pages; the pages change the speed, never the digests."));
  return {sub, [o] { return run_info(*o); }};
}

}  // namespace halvo_tool
