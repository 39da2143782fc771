// Where a link goes: shared with the views that open links of their own.
export * from "../ui/linkTarget";
