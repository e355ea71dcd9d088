// Log levels: the stored integers and the names shown for them.
const names = { [-4]: "DEBUG", 0: "INFO", 4: "WARN", 8: "ERROR" };

// The name of a level ("WARN"), or the number itself for a level without a name.
export function levelName(level) {
  return names[level] ?? String(level);
}

// [value, text] pairs for a level picker.
export const levelOptions = Object.entries(names)
  .map(([value, name]) => [Number(value), `${name} (${value})`])
  .sort((a, b) => a[0] - b[0]);

// The kind of a level for styling: the name is always shown as text as well.
export function levelKind(level) {
  if (level >= 8) return "error";
  if (level >= 4) return "warn";
  if (level < 0) return "debug";
  return "info";
}
