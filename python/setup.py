"""Builds the halvo package with scikit-build, which runs the project's CMake
build (the directory above this one) with HALVO_BUILD_PYTHON on and installs
its `python` component alone into the wheel."""

import re
import sys
from pathlib import Path

from skbuild import setup

HERE = Path(__file__).resolve().parent
PROJECT = (HERE.parent / "CMakeLists.txt").read_text()
VERSION = re.search(r"project\(halvo VERSION (\S+)", PROJECT).group(1)

setup(
    name="halvo",
    version=VERSION,
    description="Exact digests of a binarised, gated network stored in a model file",
    long_description=(HERE / "README.md").read_text(),
    long_description_content_type="text/markdown",
    packages=["halvo", "halvo.distributed"],
    package_data={"halvo": ["py.typed", "*.pyi"]},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"distributed": ["dask", "distributed"]},
    cmake_source_dir="..",
    cmake_args=[
        f"-DPython_EXECUTABLE={sys.executable}",
        "-DHALVO_BUILD_PYTHON=ON",
        "-DHALVO_BUILD_TESTS=OFF",
        "-DHALVO_BUILD_BENCH=OFF",
        "-DHALVO_PY_INSTALL_DIR=halvo",
    ],
    cmake_install_target="install_python",
)
