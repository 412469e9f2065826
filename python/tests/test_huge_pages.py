"""Model(path, huge_pages=...): the mapping collapsed into huge pages by
default where the kernel can, left as it is with huge_pages=False, and the
digests the same either way. The pages are read from /proc/self/smaps."""

import mmap
import os

import pytest

import halvo
from conftest import SEED

MADV_COLLAPSE = 25
MODEL_SHAPE = (4, 256, 1024)  # 6 MiB and 24 bytes: room for three huge pages


def pmd_mapped_kb(path):
    """The kB of the mappings of path that are PMD-mapped, and their number."""
    name, kb, count, current = os.fspath(path), 0, 0, None
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if not fields[0].endswith(":"):
                current = line.split(None, 5)[5].strip() if len(fields) > 5 else None
                count += current == name
            elif current == name and fields[0] == "FilePmdMapped:":
                kb += int(fields[1])
    return kb, count


def cache_pages(path, collapse=False):
    """The PMD-mapped kB a mapping of our own gets of the file, all of it
    read; with collapse, asked to collapse first (None where refused)."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        sum(m[i] for i in range(0, len(m), 4096))
        if collapse:
            try:
                m.madvise(MADV_COLLAPSE)
            except OSError:
                return None
        kb, count = pmd_mapped_kb(path)
        assert count == 1
        return kb


@pytest.fixture
def model_file(tmp_path):
    """A new model file of three huge pages' room, in whatever pages writing
    left in the page cache."""
    index = iter(range(100))

    def make():
        path = tmp_path / f"m{next(index)}.hlvo"
        halvo.generate(path, *MODEL_SHAPE, 5)
        return path

    return make


def test_huge_pages_false_leaves_the_mapping(model_file):
    path = model_file()
    before = cache_pages(path)
    with halvo.Model(path, huge_pages=False) as model:
        assert pmd_mapped_kb(path) == (before, 1)
        left = model.digest(SEED, 3)
    with halvo.Model(path) as model:
        assert model.digest(SEED, 3) == left


def test_by_default_the_mapping_is_collapsed_where_the_kernel_can(model_file):
    if cache_pages(model_file(), collapse=True) is None:
        pytest.skip("the kernel collapses no mapping here")
    path = model_file()
    if cache_pages(path) > 0:
        pytest.skip("the page cache is in huge pages already: no collapse is seen")
    with halvo.Model(path) as model:
        assert pmd_mapped_kb(path) == (6 * 1024, 1)
        model.digest(SEED, 0)


def test_huge_pages_is_a_keyword_and_a_bool(model_file):
    path = model_file()
    with pytest.raises(TypeError):
        halvo.Model(path, False)
    with pytest.raises(TypeError):
        halvo.Model(path, huge_pages="no")
    with halvo.Model(path, huge_pages=True) as model:
        assert model.size == 24 + 6 * 4 * 256 * 1024


def test_where_the_kernel_cannot_the_model_opens_all_the_same(models, tmp_path):
    """A tmpfs without huge pages, /dev/shm as a rule."""
    with open("/proc/mounts") as mounts:
        shm = [line.split() for line in mounts if line.split()[1] == "/dev/shm"]
    options = shm[-1][3] if shm else ""
    never = shm and shm[-1][2] == "tmpfs" and ("huge=" not in options or "huge=never" in options)
    with open("/sys/kernel/mm/transparent_hugepage/shmem_enabled") as setting:
        forced = "[force]" in setting.read()
    if not never or forced:
        pytest.skip("/dev/shm is no tmpfs without huge pages here")
    path = f"/dev/shm/halvo-python-pages-{os.getpid()}.hlvo"
    try:
        halvo.generate(path, *MODEL_SHAPE, 5)
        with halvo.Model(path) as model:
            assert pmd_mapped_kb(path) == (0, 1)
            shared = model.digest(SEED, 1)
        halvo.generate(tmp_path / "m.hlvo", *MODEL_SHAPE, 5)
        with halvo.Model(tmp_path / "m.hlvo") as model:
            assert model.digest(SEED, 1) == shared
    finally:
        os.unlink(path)
