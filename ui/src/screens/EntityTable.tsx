import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useWindowVirtualizer } from "@tanstack/react-virtual";
import { CopyButton } from "../components/CopyButton";
import type { Entity } from "../services";

// Every row is one line high: text-sm (20 px) between 8 px paddings. A fixed height lets
// the rows' positions be worked out without measuring them, which for thousands of rows
// would cost more than drawing them.
const ROW_HEIGHT = 36;
// Rows drawn beyond each edge of the window, so a fast scroll rarely shows a gap.
const OVERSCAN = 8;

// Where the table's body starts in the page: the rows' positions are counted from there.
function usePageTop(body: React.RefObject<HTMLElement | null>): number {
  const [top, setTop] = useState(0);
  const measure = () => {
    const element = body.current;
    if (!element) return;
    const next = element.getBoundingClientRect().top + window.scrollY;
    setTop((current) => (Math.abs(current - next) > 0.5 ? next : current));
  };
  // After every drawing (the content above may have moved), and when the window is resized.
  useLayoutEffect(measure);
  useEffect(() => {
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  });
  return top;
}

// The entities' table. Only the rows in and near the window are drawn, as the page scrolls
// past them: a table of thousands of entities would otherwise hold up the window while it is
// drawn. Blank rows above and below stand in for the rest, so the page keeps its full length.
// Fixed column widths keep the columns still while different rows are drawn.
export function EntityTable({ entities }: { entities: Entity[] }) {
  const body = useRef<HTMLTableSectionElement>(null);
  const pageTop = usePageTop(body);
  const virtualizer = useWindowVirtualizer({
    count: entities.length,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    scrollMargin: pageTop,
  });
  const rows = virtualizer.getVirtualItems();
  const above = rows.length > 0 ? rows[0].start - pageTop : 0;
  const below = rows.length > 0 ? virtualizer.getTotalSize() - (rows[rows.length - 1].end - pageTop) : 0;

  return (
    <table className="w-full table-fixed text-left text-sm" aria-rowcount={entities.length + 1}>
      <colgroup>
        <col className="w-20" />
        <col />
        <col className="w-48" />
      </colgroup>
      <thead className="border-b border-edge">
        <tr aria-rowindex={1}>
          <th scope="col" className="px-3 py-2 font-semibold text-ink">
            Tag
          </th>
          <th scope="col" className="px-3 py-2 font-semibold text-ink">
            Entity
          </th>
          <th scope="col" className="px-3 py-2 font-semibold text-ink">
            Confidence Score
          </th>
        </tr>
      </thead>
      <tbody ref={body}>
        {above > 0 && <Spacer height={above} />}
        {rows.map((row, slot) => {
          const entity = entities[row.index];
          // Keyed by its place among the rows drawn, not by the entity: as the page scrolls
          // the same row elements take the next entities' texts, which costs the web view far
          // less than making new rows (and their copy icons) every time.
          return (
            <tr
              key={slot}
              data-index={row.index}
              style={{ height: ROW_HEIGHT }}
              aria-rowindex={row.index + 2}
              className={row.index % 2 === 1 ? "bg-sidebar" : undefined}
            >
              <td className="whitespace-nowrap px-3 py-2 text-ink">{entity.tag}</td>
              <td className="px-3 py-2 text-ink">
                <span className="flex max-w-full items-center gap-x-2">
                  <span className="min-w-0 truncate" title={entity.entity}>
                    {entity.entity}
                  </span>
                  <CopyButton text={entity.entity} />
                </span>
              </td>
              <td className="truncate px-3 py-2 text-ink">{entity.score}</td>
            </tr>
          );
        })}
        {below > 0 && <Spacer height={below} />}
      </tbody>
    </table>
  );
}

function Spacer({ height }: { height: number }) {
  return (
    <tr aria-hidden="true">
      <td colSpan={3} style={{ height, padding: 0 }} />
    </tr>
  );
}
