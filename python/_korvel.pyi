"""Type stub of the native module _korvel (reading and writing SPSS files through Arrow)."""

from collections.abc import Mapping, Sequence
from typing import IO, Any, Literal, TypedDict, Union, final

from typing_extensions import Unpack

__all__: list[str]

MissingSpec = dict[str, Any]
MrSet = dict[str, Any]
ValueKey = float | str
# What the read functions read: a path (str or bytes), the bytes of a file in any other buffer
# (bytearray, memoryview, ...), read in place, or a binary file object with seek.
ReadSource = Union[str, bytes, bytearray, memoryview, IO[bytes]]

@final
class _ArrowData:
    """One Arrow record batch, exported through the Arrow PyCapsule interface."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

@final
class _SavBatchReader:
    def __init__(
        self,
        path: ReadSource,
        batch_size: int | None = None,
        *,
        password: str | bytes | None = None,
        encoding: str | None = None,
    ) -> None: ...
    def select(self, columns: Sequence[str]) -> None: ...
    def limit(self, n: int) -> None: ...
    def schema(self) -> dict[str, str]:
        """{column name: "Float64", "Date", "Datetime", "Duration" or "String"}."""
    def metadata(self) -> SpssMetadata: ...
    def next_batch(self) -> _ArrowData | None: ...
    def skip(self, n: int) -> int:
        """Pass over the next n rows without building columns; returns the rows passed."""

@final
class MetaDiff:
    @property
    def is_match(self) -> bool: ...
    @property
    def file_level(self) -> dict[str, tuple[Any, Any]]: ...
    @property
    def variables_only_in_self(self) -> list[str]: ...
    @property
    def variables_only_in_other(self) -> list[str]: ...
    @property
    def variable_labels(self) -> list[dict[str, Any]]: ...
    @property
    def variable_value_labels(self) -> list[dict[str, Any]]: ...
    @property
    def variable_formats(self) -> list[dict[str, Any]]: ...
    @property
    def variable_measures(self) -> list[dict[str, Any]]: ...
    @property
    def variable_display_widths(self) -> list[dict[str, Any]]: ...
    @property
    def variable_storage_widths(self) -> list[dict[str, Any]]: ...
    @property
    def variable_missing_values(self) -> list[dict[str, Any]]: ...
    @property
    def mr_sets(self) -> list[dict[str, Any]]: ...
    @property
    def variable_roles(self) -> list[dict[str, Any]]: ...
    @property
    def variable_attributes(self) -> list[dict[str, Any]]: ...
    def __getitem__(self, key: str) -> Any: ...

# The settable fields of SpssMetadata, as keywords of the constructor and of `update`. The module
# takes dicts where these say Mapping (which lets a dict of narrower values in); a value-label key is
# any number or text.
_MetadataFields = TypedDict(
    "_MetadataFields",
    {
        "file_label": str | None,
        "notes": str | Sequence[str] | None,
        "weight_variable": str | None,
        "variable_labels": Mapping[str, str | None] | None,
        "variable_formats": Mapping[str, str | None] | None,
        "variable_measures": Mapping[str, str | None] | None,
        "variable_display_widths": Mapping[str, int | None] | None,
        "variable_alignments": Mapping[str, str | None] | None,
        "variable_roles": Mapping[str, str | None] | None,
        "variable_value_labels": Mapping[str, Mapping[Any, str] | None] | None,
        "variable_missing_values": Mapping[str, MissingSpec | None] | None,
        "variable_attributes": Mapping[str, Mapping[str, str | Sequence[str]] | None] | None,
        "mr_sets": Mapping[str, MrSet | None] | None,
    },
    total=False,
)

@final
class SpssMetadata:
    # Unknown keywords raise TypeError; the names of the read-only properties are accepted
    # and ignored at run time (so that a `schema` dict passes back whole) but not declared.
    def __init__(self, **fields: Unpack[_MetadataFields]) -> None: ...
    @property
    def file_label(self) -> str: ...
    @property
    def file_encoding(self) -> str: ...
    @property
    def declared_encoding(self) -> str | None: ...
    @property
    def compression(self) -> Literal["uncompressed", "bytecode", "zlib"]: ...
    @property
    def creation_time(self) -> str: ...
    @property
    def notes(self) -> list[str]: ...
    @property
    def number_rows(self) -> int | None: ...
    @property
    def number_columns(self) -> int: ...
    @property
    def file_format(self) -> str: ...
    @property
    def variable_names(self) -> list[str]: ...
    @property
    def variable_labels(self) -> dict[str, str | None]: ...
    @property
    def variable_formats(self) -> dict[str, str]: ...
    @property
    def arrow_data_types(self) -> dict[str, str]: ...
    @property
    def variable_value_labels(self) -> dict[str, dict[ValueKey, str]]: ...
    @property
    def variable_alignments(self) -> dict[str, str]: ...
    @property
    def variable_storage_widths(self) -> dict[str, int]: ...
    @property
    def variable_display_widths(self) -> dict[str, int]: ...
    @property
    def variable_measures(self) -> dict[str, str]: ...
    @property
    def variable_missing_values(self) -> dict[str, MissingSpec]: ...
    @property
    def mr_sets(self) -> dict[str, MrSet]: ...
    @property
    def variable_roles(self) -> dict[str, str]: ...
    @property
    def variable_attributes(self) -> dict[str, dict[str, list[str]]]: ...
    @property
    def weight_variable(self) -> str | None: ...
    @property
    def schema(self) -> dict[str, Any]:
        """Returns all metadata as a nested Python dict."""
    def update(self, **fields: Unpack[_MetadataFields]) -> SpssMetadata:
        """Return a new SpssMetadata with the given fields merged/replaced."""
    def check_var(self, name: str) -> None: ...
    def label(self, name: str) -> str | None: ...
    def format(self, name: str) -> str | None: ...
    def measure(self, name: str) -> str | None: ...
    def role(self, name: str) -> str | None: ...
    def attribute(self, name: str, attr: str | None = None) -> dict[str, list[str]] | list[str] | None: ...
    def value(self, name: str) -> dict[ValueKey, str] | None: ...
    def summary(self) -> None:
        """Print a formatted summary of the metadata."""
    def describe(self, names: str | Sequence[str]) -> None:
        """Print detailed metadata for one or more variables."""
    def diff(self, other: SpssMetadata, print_output: bool = True) -> MetaDiff:
        """Compare this metadata to another. Returns a MetaDiff object."""
    def with_file_label(self, label: str) -> SpssMetadata: ...
    def with_notes(self, notes: str | Sequence[str]) -> SpssMetadata: ...
    def with_weight_variable(self, var: str | None) -> SpssMetadata: ...
    def with_variable_labels(self, labels: Mapping[str, str | None]) -> SpssMetadata: ...
    def with_variable_value_labels(self, labels: Mapping[str, Mapping[Any, str] | None]) -> SpssMetadata: ...
    def with_variable_formats(self, formats: Mapping[str, str | None]) -> SpssMetadata: ...
    def with_variable_measures(self, measures: Mapping[str, str | None]) -> SpssMetadata: ...
    def with_variable_display_widths(self, widths: Mapping[str, int | None]) -> SpssMetadata: ...
    def with_variable_alignments(self, alignments: Mapping[str, str | None]) -> SpssMetadata: ...
    def with_variable_missing_values(self, missing: Mapping[str, MissingSpec | None]) -> SpssMetadata: ...
    def with_variable_roles(self, roles: Mapping[str, str | None]) -> SpssMetadata: ...
    def with_variable_attributes(self, attributes: Mapping[str, Mapping[str, str | Sequence[str]] | None]) -> SpssMetadata: ...
    def with_mr_sets(self, mr_sets: Mapping[str, MrSet | None]) -> SpssMetadata: ...
    @classmethod
    def _from_pickle(cls, data: bytes, /) -> SpssMetadata: ...

def _read_sav(
    path: ReadSource,
    columns: Sequence[str] | None = None,
    n_rows: int | None = None,
    *,
    row_offset: int = 0,
    password: str | bytes | None = None,
    encoding: str | None = None,
) -> tuple[_ArrowData, SpssMetadata]:
    """Read an SPSS .sav/.zsav file. Returns (_ArrowData, SpssMetadata)."""

def _read_sav_meta(
    path: ReadSource, *, password: str | bytes | None = None, encoding: str | None = None
) -> SpssMetadata:
    """Read only metadata from an SPSS file (no data)."""

def _write_sav(
    path: str | bytes | object,
    data: object,
    metadata: SpssMetadata | None = None,
    compression: str = "bytecode",
    compression_level: int | None = None,
    *,
    password: str | bytes | None = None,
    fit_text_widths: bool = False,
    streaming: bool = False,
    text_lengths: dict[str, int] | None = None,
    categories: dict[str, list[str]] | None = None,
) -> None:
    """Write a DataFrame to an SPSS .sav or .zsav file.

    `path` may also be a writable binary file object that can seek (written from its current
    position), and `data` an iterator of objects with `__arrow_c_stream__` of the same columns.
    With `streaming`, batches are written as they come: text columns take their widths from
    `text_lengths` (longest values measured ahead) or the metadata's formats, category columns
    their categories from `categories`."""

def _is_string_format(format: str) -> bool:
    """Whether an SPSS format text ("A8", "AHEX16") is the format of a string variable."""

def _open_regular_file(path: str | bytes) -> int:
    """A file descriptor of the regular file at path, open for reading as the readers open
    their files: a FIFO, device or socket is refused at once."""

# The compression names _write_sav takes: each compression's text form, then "none".
_compressions: tuple[str, ...]
