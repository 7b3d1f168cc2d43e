// A node's area, score and tags, as the card and the picker show them.
import { MapPin, Star } from 'lucide-react';
import type { NodeInfo } from '../commandTypes';

export function NodeDetails({ node }: { node: NodeInfo }) {
  const tags = Array.isArray(node.tags) ? node.tags : [];
  return (
    <div className="node-details">
      <span className="node-meta">
        <MapPin size={12} aria-hidden="true" />
        {node.area || '未知区域'}
      </span>
      <span className="node-meta">
        <Star size={12} aria-hidden="true" />
        评分 {Number(node.score).toFixed(1)}
      </span>
      {tags.map((tag, i) => (
        <span className="chip small" key={`${i}-${tag}`}>
          {tag}
        </span>
      ))}
    </div>
  );
}
