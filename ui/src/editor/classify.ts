// Highlighting without query files: the grammars of tree-sitter-wasms come
// without highlight queries, so the class of a token is read from its node's
// type and its place in the tree, the same way for every language.
import type { Node } from "web-tree-sitter";

export type TokenClass =
  | "comment"
  | "string"
  | "number"
  | "constant"
  | "keyword"
  | "type"
  | "function"
  | "property"
  | "tag"
  | "attribute"
  | "variable-special";

const CONSTANT_WORDS = new Set(["true", "false", "null", "nil", "none", "None", "True", "False", "undefined", "NULL", "nullptr"]);
const SPECIAL_VARIABLES = new Set(["this", "self", "super", "Self"]);

function typeOf(n: Node): string {
  return n.type;
}

// Node types that hold a whole token of one class: highlighted as a block,
// without looking inside (a string with escapes, a comment).
export function blockClass(type: string): TokenClass | null {
  if (type.includes("comment")) return "comment";
  if (
    type === "string" ||
    type.endsWith("_string") ||
    type.startsWith("string_") ||
    type === "char_literal" ||
    type === "character_literal" ||
    type === "rune_literal" ||
    type === "heredoc_body" ||
    type === "raw_string_literal" ||
    type === "interpreted_string_literal" ||
    type === "template_string" ||
    type === "regex"
  )
    return "string";
  return null;
}

// The class of a leaf (or of a named node with no named children), or null.
export function leafClass(n: Node): TokenClass | null {
  const type = typeOf(n);
  const block = blockClass(type);
  if (block) return block;
  if (!n.isNamed) {
    // Anonymous tokens: keywords are words ("if", "return", "fn").
    if (/^[A-Za-z_][A-Za-z0-9_]*$/.test(type)) {
      if (CONSTANT_WORDS.has(type)) return "constant";
      if (SPECIAL_VARIABLES.has(type)) return "variable-special";
      return "keyword";
    }
    return null;
  }
  if (/(^|_)(number|integer|float|decimal|hex|octal|binary)(_|$)/.test(type) || type === "integer_literal" || type === "float_literal")
    return "number";
  if (type === "true" || type === "false" || type === "null" || type === "nil" || type === "none" || type === "boolean")
    return "constant";
  if (SPECIAL_VARIABLES.has(type)) return "variable-special";
  if (type === "type_identifier" || type === "primitive_type" || type === "predefined_type" || type === "builtin_type" || type === "sized_type_specifier")
    return "type";
  if (type === "tag_name") return "tag";
  if (type === "attribute_name") return "attribute";
  if (type === "property_identifier" || type === "field_identifier" || type === "shorthand_property_identifier")
    return functionRole(n) ? "function" : "property";
  if (type === "identifier" || type === "simple_identifier" || type === "name") {
    if (functionRole(n)) return "function";
    if (/^[A-Z][A-Z0-9_]+$/.test(n.text) && n.text.length > 1) return "constant";
    return null;
  }
  if (type === "key" || type === "bare_key" || type === "pair_key") return "property";
  return null;
}

// Whether an identifier names a function: the name of a function or method
// declaration, or the callee of a call (directly or as the member called).
function functionRole(n: Node): boolean {
  const parent = n.parent;
  if (!parent) return false;
  const pt = parent.type;
  if (/function|method/.test(pt) && !/call/.test(pt)) {
    const name = parent.childForFieldName("name");
    if (name && name.id === n.id) return true;
  }
  if (/call|invocation/.test(pt)) {
    const callee = parent.childForFieldName("function") ?? parent.childForFieldName("name") ?? parent.namedChild(0);
    if (callee && callee.id === n.id) return true;
  }
  if (pt === "function_declarator" || pt === "member_expression" || pt === "field_expression" || pt === "selector_expression") {
    const gp = parent.parent;
    if (pt === "function_declarator") return parent.childForFieldName("declarator")?.id === n.id;
    const member = parent.childForFieldName("property") ?? parent.childForFieldName("field");
    if (gp && member && member.id === n.id && /call|invocation/.test(gp.type)) {
      const callee = gp.childForFieldName("function") ?? gp.namedChild(0);
      return callee !== null && callee.id === parent.id;
    }
  }
  return false;
}

export interface Span {
  from: number;
  to: number;
  cls: TokenClass;
}

// The classed spans of the tree between `from` and `to`, in document order.
// Only the nodes that overlap the range are visited.
export function spansIn(root: Node, from: number, to: number, limit = 100000): Span[] {
  const out: Span[] = [];
  const cursor = root.walk();
  try {
    let visiting = true;
    while (visiting && out.length < limit) {
      const start = cursor.startIndex;
      const end = cursor.endIndex;
      const overlaps = end > from && start < to;
      let descend = false;
      if (overlaps) {
        const n = cursor.currentNode;
        const block = blockClass(n.type);
        if (block) {
          out.push({ from: Math.max(start, from), to: Math.min(end, to), cls: block });
        } else if (n.childCount === 0 || (n.isNamed && n.namedChildCount === 0 && leafClass(n) !== null)) {
          const cls = leafClass(n);
          if (cls && end > start) out.push({ from: Math.max(start, from), to: Math.min(end, to), cls });
        } else {
          descend = true;
        }
      }
      if (descend && cursor.gotoFirstChild()) continue;
      // Pre-order walk in document order: once a node starts past the
      // range, so does everything after it.
      if (start >= to) break;
      while (!cursor.gotoNextSibling()) {
        if (!cursor.gotoParent()) {
          visiting = false;
          break;
        }
      }
    }
  } finally {
    cursor.delete();
  }
  return out;
}
