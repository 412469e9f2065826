// halvo_open and halvo_close: the only code that touches file descriptors
// and mappings.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "halvo.h"
#include "model/model_format.h"

static_assert(offsetof(halvo_model, layers) == 0 && offsetof(halvo_model, dim) == 4 &&
              offsetof(halvo_model, hidden) == 8 && offsetof(halvo_model, weights) == 16 &&
              offsetof(halvo_model, size) == 24 && offsetof(halvo_model, fingerprint) == 32 &&
              offsetof(halvo_model, base) == 40 && sizeof(halvo_model) == 48);

static void clear(halvo_model *model) {
  std::memset(model, 0, sizeof *model);
}

extern "C" int halvo_open(const char *path, halvo_model *model) {
  clear(model);

  // Without O_NONBLOCK a FIFO blocks here until a writer appears, so an
  // untrusted path could hang the caller. The flag changes nothing for a
  // regular file; a FIFO then opens at once and fails the size rule below.
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return HALVO_ERR_OPEN;

  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(halvo::kHeaderSize)) {
    close(fd);
    return HALVO_ERR_SIZE;
  }
  const auto size = static_cast<size_t>(st.st_size);

  void *base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);  // the mapping keeps the file; the descriptor is no longer needed
  if (base == MAP_FAILED) return HALVO_ERR_MAP;

  const auto *file = static_cast<const unsigned char *>(base);
  const halvo::model_shape h = halvo::read_header(file);
  model->base = base;
  model->size = size;
  model->layers = h.layers;
  model->dim = h.dim;
  model->hidden = h.hidden;

  if (!halvo::header_valid(file, h, size)) {
    halvo_close(model);
    return HALVO_ERR_FORMAT;
  }

  model->weights = reinterpret_cast<const int16_t *>(file + halvo::kHeaderSize);
  model->fingerprint = halvo_fnv64(base, size);
  return HALVO_OK;
}

extern "C" void halvo_close(halvo_model *model) {
  if (model->base != nullptr) munmap(model->base, model->size);
  clear(model);
}
