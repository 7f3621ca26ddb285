"""setuptools driving CMake: the wheel of the Python package llm_metrics.

The package is built by the project's CMake build (the extension llm_metrics._core links the
C++ libraries) and then installed with `cmake --install` into a scratch prefix. The wheel
carries that prefix's run-time part inside the package directory:

    llm_metrics/            the Python files, the stubs and _core.<abi>.so
    llm_metrics/lib/        the project's shared libraries, and under lib/llm-metrics/ the
                            plug-in modules
    llm_metrics/share/llm-metrics/
                            the data the modules load (sentence splitter, tagger)

This mirrors an installed prefix, so the libraries and modules find each other through the
same $ORIGIN-relative paths they use under /usr/local, and _core finds them through its
$ORIGIN/lib run path: the installed package needs neither PYTHONPATH nor LD_LIBRARY_PATH.

The CMake build directory is LLM_METRICS_BUILD_DIR when set (an existing tree is reused: an
up-to-date `build/` makes the wheel in seconds), else build-python/ in the source tree,
configured on first use for a Release build without tests (CMAKE_ARGS, split at spaces,
adds options to that configuration, e.g. CMAKE_ARGS=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache).
CMAKE_BUILD_PARALLEL_LEVEL sets the build's parallel jobs, as for any CMake build.
"""

import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

SOURCE_DIR = Path(__file__).resolve().parent


def project_version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*llm_metrics\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        raise RuntimeError("CMakeLists.txt: no project(llm_metrics VERSION ...) found")
    return match.group(1)


def cmake_build_dir():
    given = os.environ.get("LLM_METRICS_BUILD_DIR")
    return Path(given).resolve() if given else SOURCE_DIR / "build-python"


def run(*command):
    print("+", " ".join(str(c) for c in command), flush=True)
    subprocess.run([str(c) for c in command], check=True)


def cmake_build(build_dir):
    if not (build_dir / "CMakeCache.txt").exists():
        run("cmake", "-S", SOURCE_DIR, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
            "-DLLM_METRICS_BUILD_TESTS=OFF", "-DLLM_METRICS_BUILD_BENCH=OFF",
            "-DLLM_METRICS_BUILD_PYTHON=ON", *os.environ.get("CMAKE_ARGS", "").split())
    command = ["cmake", "--build", build_dir]
    if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
        command += ["-j", str(os.cpu_count() or 2)]
    run(*command)


def copy_tree(source, target):
    # Symbolic links are followed: a wheel holds files only.
    shutil.copytree(source, target, dirs_exist_ok=True)


def lay_out_package(prefix, package_dir):
    """Copies the run-time part of an installed prefix into the package directory."""
    cores = list(prefix.rglob("llm_metrics/_core*.so"))
    if len(cores) != 1:
        raise RuntimeError(
            f"cmake --install of {cmake_build_dir()} gave {len(cores)} llm_metrics/_core*.so, "
            "expected 1: is that tree configured with -DLLM_METRICS_BUILD_PYTHON=ON?")
    installed_package = cores[0].parent
    for path in installed_package.iterdir():
        if path.is_file():
            shutil.copy2(path, package_dir / path.name)
    lib = package_dir / "lib"
    lib.mkdir(parents=True, exist_ok=True)
    for path in (prefix / "lib").iterdir():
        if path.is_file() and ".so" in path.name:
            shutil.copy2(path, lib / path.name)
    copy_tree(prefix / "lib" / "llm-metrics", lib / "llm-metrics")
    copy_tree(prefix / "share" / "llm-metrics", package_dir / "share" / "llm-metrics")


class BuildWithCMake(build_py):
    """build_py, then the CMake build installed into the package directory."""

    def run(self):
        super().run()
        build_dir = cmake_build_dir()
        cmake_build(build_dir)
        package_dir = Path(self.build_lib) / "llm_metrics"
        package_dir.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="llm-metrics-install-") as prefix:
            run("cmake", "--install", build_dir, "--prefix", prefix)
            lay_out_package(Path(prefix), package_dir)


class BinaryDistribution(Distribution):
    """The package holds compiled code: the wheel is tagged for this interpreter and platform."""

    def has_ext_modules(self):
        return True


# setuptools' own scratch space, beside the CMake build rather than in the source folders.
SCRATCH = cmake_build_dir() / "setuptools"

setup(
    version=project_version(),
    distclass=BinaryDistribution,
    cmdclass={"build_py": BuildWithCMake},
    options={"build": {"build_base": str(SCRATCH)}},
)
