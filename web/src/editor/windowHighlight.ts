// Syntax colours for a large file. CodeMirror's own highlighter walks the
// top of the tree one statement at a time up to the screen: at the end of a
// 5 MB file that is some 60 000 nodes, made and dropped at every key. Here it
// is given only what is on screen: the top nodes that reach into it, found
// through the balanced nodes the parser groups long lists in.
import { type Extension, RangeSetBuilder } from "@codemirror/state";
import { Decoration, type DecorationSet, EditorView, ViewPlugin, type ViewUpdate } from "@codemirror/view";
import { type HighlightStyle, syntaxTree } from "@codemirror/language";
import { NodeProp, Tree, type TreeBuffer } from "@lezer/common";
import { type Highlighter, highlightTree } from "@lezer/highlight";

// The part of `tree` that reaches into [from, to), as a tree of the same top
// node and length: the nodes a highlighter would see there, without the rest.
export function windowOf(tree: Tree, from: number, to: number): Tree {
  // A nested language hangs on its node: such a tree is used as it is.
  if (tree.prop(NodeProp.mounted)) return tree;
  const children: (Tree | TreeBuffer)[] = [];
  const positions: number[] = [];
  const take = (t: Tree, at: number) => {
    for (let i = 0; i < t.children.length; i++) {
      const c = t.children[i]!;
      const start = at + t.positions[i]!;
      if (start + c.length <= from || start >= to) continue;
      // A highlighter's walk passes through nameless nodes as if they were not there.
      if (c instanceof Tree && c.type.isAnonymous && !c.prop(NodeProp.mounted)) take(c, start);
      else {
        children.push(c);
        positions.push(start);
      }
    }
  };
  take(tree, 0);
  return new Tree(tree.type, children, positions, tree.length);
}

// The highlighting of the lines on screen, in `style`.
export function windowHighlighting(style: HighlightStyle): Extension {
  const highlighter: Highlighter = style;
  const plugin = ViewPlugin.fromClass(
    class {
      decorations: DecorationSet;
      private tree: Tree;
      private readonly marks: Record<string, Decoration> = {};
      constructor(view: EditorView) {
        this.tree = syntaxTree(view.state);
        this.decorations = this.build(view);
      }
      update(u: ViewUpdate) {
        const tree = syntaxTree(u.state);
        if (tree !== this.tree || u.viewportChanged) {
          this.tree = tree;
          this.decorations = this.build(u.view);
        } else if (u.docChanged) this.decorations = this.decorations.map(u.changes);
      }
      private build(view: EditorView): DecorationSet {
        if (!this.tree.length) return Decoration.none;
        const out = new RangeSetBuilder<Decoration>();
        for (const { from, to } of view.visibleRanges)
          highlightTree(windowOf(this.tree, from, to), highlighter, (a, b, cls) => out.add(a, b, (this.marks[cls] ??= Decoration.mark({ class: cls }))), from, to);
        return out.finish();
      }
    },
    { decorations: (v) => v.decorations },
  );
  return [plugin, style.module ? EditorView.styleModule.of(style.module) : []];
}
