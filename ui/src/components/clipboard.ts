// Copies through the web view's own copy command: the shell's page API refuses clipboard writes.
// The text is put into a selected node (some engines skip the copy event without a selection)
// and the copy event sets it as text/plain.
export function copyToClipboard(text: string): boolean {
  const node = document.createElement("span");
  node.textContent = text;
  node.style.whiteSpace = "pre";
  node.style.userSelect = "text";
  node.style.position = "fixed";
  node.style.top = "0";
  node.style.clipPath = "inset(50%)";
  const onCopy = (event: ClipboardEvent) => {
    event.preventDefault();
    event.stopPropagation();
    event.clipboardData?.setData("text/plain", text);
  };
  document.body.appendChild(node);
  document.addEventListener("copy", onCopy, true);
  const selection = document.getSelection();
  const range = document.createRange();
  try {
    range.selectNodeContents(node);
    selection?.removeAllRanges();
    selection?.addRange(range);
    return document.execCommand("copy");
  } finally {
    document.removeEventListener("copy", onCopy, true);
    selection?.removeAllRanges();
    node.remove();
  }
}
