"""A build back end of the standard library alone, so that
`pip install ./clients/python` works offline into a fresh venv: setuptools
as Debian ships it cannot build a wheel without the separate `wheel`
package, which no offline venv has.

It builds a pure-Python wheel of the `velmorin` package (every .py file of
velmorin/) and an sdist, with the metadata of pyproject.toml's [project];
its [project.scripts] become the wheel's console scripts (entry_points.txt),
which pip installs as commands.
"""

import base64
import hashlib
import io
import os
import pathlib
import tarfile
import tomllib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = "velmorin"


def _project():
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _metadata(project) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n"


def _entry_points(project):
    scripts = project.get("scripts", {})
    if not scripts:
        return None
    lines = ["[console_scripts]"] + [f"{name} = {target}" for name, target in sorted(scripts.items())]
    return ("\n".join(lines) + "\n").encode()


def _sources():
    for path in sorted((ROOT / PACKAGE).rglob("*.py")):
        yield path.relative_to(ROOT).as_posix(), path.read_bytes()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    name, version = project["name"], project["version"]
    dist_info = f"{name}-{version}.dist-info"
    files = list(_sources())
    files.append((f"{dist_info}/METADATA", _metadata(project).encode()))
    entry_points = _entry_points(project)
    if entry_points is not None:
        files.append((f"{dist_info}/entry_points.txt", entry_points))
    files.append((f"{dist_info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: velmorin_build\n"
                                        b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    record = io.StringIO()
    for path, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.write(f"{path},sha256={digest},{len(data)}\n")
    record.write(f"{dist_info}/RECORD,,\n")
    files.append((f"{dist_info}/RECORD", record.getvalue().encode()))
    filename = f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            info = zipfile.ZipInfo(path, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            wheel.writestr(info, data, zipfile.ZIP_DEFLATED)
    return filename


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{project['name']}-{project['version']}"
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for path in ["pyproject.toml", "README.md", "build_backend/velmorin_build.py"]:
            if (ROOT / path).exists():
                sdist.add(ROOT / path, arcname=f"{base}/{path}")
        for path, _ in _sources():
            sdist.add(ROOT / path, arcname=f"{base}/{path}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(project).encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return filename
