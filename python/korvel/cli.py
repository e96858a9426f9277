"""The `korvel` command line: inspect, compare and convert SPSS system files."""

from __future__ import annotations

import functools
import json
import os
import sys
from collections.abc import Callable, Iterator
from typing import Any

import click

from ._convert import convert as convert_file
from ._dictionary import difference_report, differences, json_ready, variable_rows, variable_table
from ._read import read_sav_meta
from ._source import is_url
from ._write import COMPRESSIONS

# Exit statuses, as diff(1) has them: 1 means "the files differ", 2 means trouble.
DIFFERENT = 1
TROUBLE = 2

existing_file = click.Path(exists=True, dir_okay=False)


class _FileOrUrl(click.ParamType):
    """An existing local file, or a URL (s3://, https://, ...) that is checked when it is read."""

    name = "file"

    def convert(self, value: Any, param: click.Parameter | None, ctx: click.Context | None) -> Any:
        if isinstance(value, str) and is_url(value):
            return value
        return existing_file.convert(value, param, ctx)


file_or_url = _FileOrUrl()


def _storage_options(
    ctx: click.Context, param: click.Parameter, pairs: tuple[str, ...]
) -> dict[str, Any] | None:
    """KEY=VALUE pairs as a dict; a VALUE that parses as JSON (true, 30, {"a": 1}) is that value,
    any other is text. None without pairs."""
    if not pairs:
        return None
    options: dict[str, Any] = {}
    for pair in pairs:
        key, sep, text = pair.partition("=")
        if not sep or not key:
            raise click.BadParameter(f"{pair!r} is not KEY=VALUE", ctx=ctx, param=param)
        try:
            options[key] = json.loads(text)
        except ValueError:
            options[key] = text
    return options


def _url_options(storage_options: dict[str, Any] | None, file: str, *others: str) -> dict[str, Any] | None:
    """The storage options for `file`: they apply to the files given as URLs, and at least one
    of `file` and `others` must be one."""
    if storage_options is not None and not any(is_url(f) for f in (file, *others)):
        raise ValueError("--storage-option applies to files given as URLs (s3://, https://, ...)")
    return storage_options if is_url(file) else None


def _in_option_terms(message: str) -> str:
    """A message that names an argument as the Python API takes it ("(password=...)"), naming
    the running command's option for it instead ("(--password)")."""
    ctx = click.get_current_context(silent=True)
    for param in ctx.command.params if ctx is not None else ():
        if isinstance(param, click.Option) and param.name:
            message = message.replace(f"({param.name}=...)", f"({param.opts[0]})")
    return message


def _reports_errors(command: Callable[..., Any]) -> Callable[..., Any]:
    """Turn the errors a user can cause (bad file, bad name) into a message and exit 2."""

    @functools.wraps(command)
    def run(*args: Any, **kwargs: Any) -> Any:
        try:
            return command(*args, **kwargs)
        except KeyError as exc:
            message = exc.args[0] if exc.args else str(exc)
        except (OSError, ValueError, ImportError) as exc:
            message = str(exc)
        click.echo(f"korvel: error: {_in_option_terms(message)}", err=True)
        sys.exit(TROUBLE)

    return run


def _reading_options(command: Callable[..., Any]) -> Callable[..., Any]:
    """The options of every command that reads SPSS files: a password, an encoding, and the
    storage options of files given as URLs."""
    command = click.option(
        "--storage-option", "storage_options", multiple=True, metavar="KEY=VALUE",
        callback=_storage_options,
        help="An option of the file system of a URL (s3://, gs://, https://...), repeatable: "
        "VALUE is JSON where it parses as JSON (true, 30, {...}), else text; for example "
        "anon=true or endpoint_url=http://localhost:9000.",
    )(command)
    command = click.option(
        "--encoding",
        help="Decode the files' texts in this encoding (windows-1252, utf-8, shift_jis, ...), "
        "whatever they declare.",
    )(command)
    return click.option("--password", help="Password of an encrypted file.")(command)


def _encoding_lines(meta: Any, encoding: str | None) -> str:
    """Which encoding decoded the texts, and what the file itself declares."""
    declared = meta.declared_encoding
    if encoding is not None:
        how = "given with --encoding"
    elif declared is None:
        how = "assumed: the file declares none"
    else:
        how = "as the file declares"
    return (
        f"\nEncoding\n  Used:         {meta.file_encoding} ({how})\n"
        f"  Declared:     {declared if declared is not None else '(none)'}"
    )


def _flush() -> None:
    # The native reports write to file descriptor 1 directly; keep Python's output before them.
    sys.stdout.flush()


def _print_json(value: Any) -> None:
    click.echo(json.dumps(json_ready(value), ensure_ascii=False, indent=2))


# The per-variable fields of `describe --json`, under the name of one variable's value.
DESCRIBED = {
    "variable_labels": "label", "variable_formats": "format", "variable_measures": "measure",
    "variable_alignments": "alignment", "variable_display_widths": "display_width",
    "variable_storage_widths": "storage_width", "variable_roles": "role",
    "variable_value_labels": "value_labels", "variable_missing_values": "missing_values",
    "variable_attributes": "attributes", "arrow_data_types": "arrow_type",
}

as_json = click.option("--json", "to_json", is_flag=True, help="Print JSON, for scripts.")


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(package_name="korvel")
def main() -> None:
    """Inspect, compare and convert SPSS system files (.sav, .zsav) and portable files (.por)."""


@main.command()
@click.argument("file", type=file_or_url)
@as_json
@_reading_options
@_reports_errors
def info(
    file: str, to_json: bool, password: str | None, encoding: str | None, storage_options: dict[str, Any] | None
) -> None:
    """Print a summary of FILE: its variables, labels, formats and counts, and its encoding.

    The summary is followed by one line per variable: name, type, format, the numbers of
    value labels and missing values, and label. FILE may be a URL (s3://bucket/survey.sav,
    https://...), read through fsspec (pip install 'korvel[fsspec]') in ranges.
    """
    meta = read_sav_meta(
        file, password=password, encoding=encoding, storage_options=_url_options(storage_options, file)
    )
    rows = variable_rows(meta)
    if to_json:
        fields = ("file_label", "file_format", "file_encoding", "declared_encoding", "compression",
                  "creation_time", "number_rows", "number_columns", "weight_variable", "notes")
        _print_json({**{field: getattr(meta, field) for field in fields}, "variables": rows})
        return
    _flush()
    meta.summary()
    click.echo(_encoding_lines(meta, encoding))
    click.echo()
    click.echo(variable_table(rows))


@main.command()
@click.argument("file", type=file_or_url)
@click.argument("variables", nargs=-1)
@as_json
@_reading_options
@_reports_errors
def describe(
    file: str,
    variables: tuple[str, ...],
    to_json: bool,
    password: str | None,
    encoding: str | None,
    storage_options: dict[str, Any] | None,
) -> None:
    """Print everything FILE's dictionary says about each of VARIABLES (default: all)."""
    meta = read_sav_meta(
        file, password=password, encoding=encoding, storage_options=_url_options(storage_options, file)
    )
    names = list(variables) or meta.variable_names
    for name in names:
        meta.check_var(name)
    if to_json:
        schema = meta.schema
        _print_json([{"name": name, **{key: schema[field].get(name) for field, key in DESCRIBED.items()}} for name in names])
        return
    _flush()
    meta.describe(names)


@main.command()
@click.argument("a", type=file_or_url)
@click.argument("b", type=file_or_url)
@as_json
@_reading_options
@_reports_errors
def diff(
    a: str, b: str, to_json: bool, password: str | None, encoding: str | None, storage_options: dict[str, Any] | None
) -> None:
    """Compare the dictionaries of files A and B.

    Compares the file label, notes, weight variable, counts and multiple-response sets, which
    variables there are, and each shared variable's label, format, measure, widths, value
    labels, missing values, role and attributes; names the variables that differ. A different
    text encoding is reported as information only: the dictionaries can still match.

    Exits with status 0 when they match, 1 when they differ and 2 on trouble, like diff.
    The password and encoding apply to both files, the storage options to those given as URLs.
    """
    result = differences(
        read_sav_meta(a, password=password, encoding=encoding, storage_options=_url_options(storage_options, a, b)),
        read_sav_meta(b, password=password, encoding=encoding, storage_options=_url_options(storage_options, b, a)),
    )
    if to_json:
        _print_json(result)
    else:
        click.echo(difference_report(result, a, b))
    if not result["match"]:
        sys.exit(DIFFERENT)


def _progress_bar(batches: Iterator[Any], rows: int | None) -> Iterator[Any]:
    from tqdm import tqdm

    # Shown only on a terminal and only once a conversion has run for a second.
    with tqdm(total=rows, unit=" rows", unit_scale=True, delay=1.0, disable=None, file=sys.stderr) as bar:
        for batch in batches:
            yield batch
            bar.update(batch.num_rows)


@main.command()
@click.argument("source", type=file_or_url)
@click.argument("target", type=click.Path(dir_okay=False))
@click.option(
    "--compression",
    type=click.Choice(COMPRESSIONS),
    help="Compression of a .sav/.zsav TARGET [default: zlib for .zsav, bytecode for .sav].",
)
@click.option("--level", type=click.IntRange(0, 9), help="zlib level for --compression zlib [default: 6].")
@click.option("--batch-size", type=click.IntRange(1), default=100_000, show_default=True, help="Rows per batch.")
@click.option(
    "--row-offset", type=click.IntRange(0), default=0, show_default=True,
    help="Start at this row of SOURCE (0-based); an SPSS file passes over the rows before it.",
)
@click.option("--target-password", help="Encrypt a .sav/.zsav TARGET with this password (1 to 10 bytes).")
@_reading_options
@_reports_errors
def convert(
    source: str,
    target: str,
    compression: str | None,
    level: int | None,
    batch_size: int,
    row_offset: int,
    target_password: str | None,
    password: str | None,
    encoding: str | None,
    storage_options: dict[str, Any] | None,
) -> None:
    """Convert SOURCE to TARGET, batch by batch.

    Formats follow the extensions: .sav, .zsav, .parquet, .csv, .arrow/.feather, and .por
    (portable files) for SOURCE. At least
    one side is usually an SPSS file; .sav to .zsav (or back) recompresses. The SPSS
    dictionary is kept inside Parquet and Arrow files, so converting back restores it.
    Needs pyarrow (pip install 'korvel[pyarrow]'). User-missing values keep their codes:
    a conversion loses nothing. SOURCE may be a URL (s3://..., https://...), read through
    fsspec with the storage options. A .sav/.zsav TARGET is written in memory bounded by a few
    batches: a first pass over SOURCE's text columns measures their widths. TARGET may be an
    fsspec URL (s3://bucket/out.zsav; pip install 'korvel[fsspec]'), uploaded once written.
    """
    if not is_url(source) and os.path.exists(target) and os.path.samefile(source, target):
        raise ValueError(f"{source} and {target} are the same file: convert to another file")
    try:
        convert_file(
            source, target, compression=compression, level=level, batch_size=batch_size,
            row_offset=row_offset, progress=_progress_bar, password=password, encoding=encoding,
            target_password=target_password, storage_options=_url_options(storage_options, source, target),
            target_storage_options=_url_options(storage_options, target, source),
        )
    except OSError as exc:
        raise OSError(f"{source} -> {target}: {exc}") from exc
