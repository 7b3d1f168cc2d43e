// Placeholder of the profile page until it is built: a way back home.
import { ArrowLeft } from 'lucide-react';

export function ProfilePage({ onBack }: { onBack: () => void }) {
  return (
    <div className="page profile-page" data-testid="profile-page">
      <header className="app-bar">
        <button type="button" className="icon-button" aria-label="返回" onClick={onBack}>
          <ArrowLeft size={20} />
        </button>
      </header>
    </div>
  );
}
